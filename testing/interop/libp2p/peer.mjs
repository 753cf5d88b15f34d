// A js-libp2p peer driven by the C++ interop tests.
//
// Usage: node peer.mjs '<json config>'
//   config: { "keyHex": "<PrivateKey protobuf, hex>", "listen": ["/ip4/127.0.0.1/tcp/0"],
//             "quic"?: true }
//   With "quic" the peer also listens on and dials "/udp/…/quic-v1" addresses.
// Prints {"event":"ready","id":…,"addrs":[…]} once listening, then reads one JSON request a
// line on stdin and answers each with one JSON line carrying the same "id":
//   {"op":"dial","addr":ma}                    connect
//   {"op":"peerinfo","peer":id,"timeoutMs"?:n} what identify told about the peer, once js
//                                              has taken in its identify message (an error
//                                              when none came in timeoutMs, default 15000)
//   {"op":"echo","target":ma|id,"size":n,"lazy":bool}
//                                              send n pattern bytes on the echo protocol,
//                                              half-close, check the echo
//   {"op":"ping","target":ma|id}               one ping round trip
//   {"op":"quit"}
// Exits on stdin EOF, and in any case after a hard limit so nothing outlives a test.
import './polyfill.mjs'
import { serveRequests } from './serve_requests.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { pipe } from 'it-pipe'

const ECHO = '/korvel/echo/1.0.0'
const HARD_LIMIT_MS = Number(process.env.KORVEL_PEER_LIMIT_MS ?? 240000)

const config = JSON.parse(process.argv[2] ?? '{}')
// Loaded only when asked for: its native module is not needed by the TCP tests.
const quicTransport = config.quic ? (await import('@chainsafe/libp2p-quic')).quic : null
const hardStop = setTimeout(() => process.exit(3), HARD_LIMIT_MS)
hardStop.unref()

function fromHex (hex) {
  return Uint8Array.from(Buffer.from(hex, 'hex'))
}

// The same bytes the C++ side makes: byte i = (i * 31 + 7 + (i >> 13)) mod 256.
function pattern (n) {
  const out = new Uint8Array(n)
  for (let i = 0; i < n; i++) out[i] = (i * 31 + 7 + Math.floor(i / 8192)) & 0xff
  return out
}

function target (t) {
  return t.startsWith('/') ? multiaddr(t) : peerIdFromString(t)
}

const node = await createLibp2p({
  privateKey: config.keyHex ? privateKeyFromProtobuf(fromHex(config.keyHex)) : undefined,
  addresses: { listen: config.listen ?? ['/ip4/127.0.0.1/tcp/0'] },
  transports: config.quic ? [tcp(), quicTransport()] : [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() }
})

// Peers whose identify message js has taken in (peer store patched, then the event): a
// protocol alone in the peer store proves nothing, as js records each protocol a stream
// negotiates with the peer, our identify request among them, as soon as it is negotiated.
const identified = new Set()
const identifyWaiters = new Set()
node.addEventListener('peer:identify', evt => {
  identified.add(evt.detail.peerId.toString())
  for (const check of [...identifyWaiters]) check()
})

// True once js has taken in an identify message from peer, false when none came in ms.
function whenIdentified (peer, ms) {
  if (identified.has(peer)) return Promise.resolve(true)
  return new Promise(resolve => {
    const done = ok => {
      clearTimeout(timer)
      identifyWaiters.delete(check)
      resolve(ok)
    }
    const check = () => { if (identified.has(peer)) done(true) }
    const timer = setTimeout(() => done(false), ms)
    identifyWaiters.add(check)
  })
}

await node.handle(ECHO, async ({ stream }) => {
  try {
    await pipe(stream, stream)
  } catch (err) {
    stream.abort(err)
  }
}, { runOnLimitedConnection: true })

async function echo (req) {
  const data = pattern(req.size)
  const stream = await node.dialProtocol(target(req.target), ECHO, { negotiateFully: !req.lazy })
  const chunk = 64 * 1024
  const [, received] = await Promise.all([
    stream.sink((async function * () {
      for (let off = 0; off < data.length; off += chunk) yield data.subarray(off, off + chunk)
    })()),
    (async () => {
      const out = new Uint8Array(data.length)
      let n = 0
      for await (const piece of stream.source) {
        const b = piece.subarray()
        if (n + b.length > out.length) throw new Error(`echo too long: more than ${out.length} bytes`)
        out.set(b, n)
        n += b.length
      }
      return out.subarray(0, n)
    })()
  ])
  if (received.length !== data.length) throw new Error(`echo length ${received.length}, want ${data.length}`)
  for (let i = 0; i < data.length; i++) {
    if (received[i] !== data[i]) throw new Error(`echo differs at byte ${i}`)
  }
  return { size: received.length }
}

async function peerinfo (req) {
  const id = peerIdFromString(req.peer)
  // js identifies the peer when the connection opens.
  if (!await whenIdentified(id.toString(), req.timeoutMs ?? 15000)) {
    throw new Error(`no identify message from ${req.peer} in time`)
  }
  const peer = await node.peerStore.get(id)
  const agent = peer.metadata.get('AgentVersion')
  return {
    protocols: peer.protocols,
    addrs: peer.addresses.map(a => a.multiaddr.toString()),
    agentVersion: agent ? new TextDecoder().decode(agent) : '',
    hasKey: peer.id.publicKey != null,
    connections: node.getConnections(id).map(c => c.remoteAddr.toString())
  }
}

const ops = {
  dial: async req => {
    const conn = await node.dial(multiaddr(req.addr))
    return { peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() }
  },
  peerinfo,
  echo,
  ping: async req => ({ rtt: await node.services.ping.ping(target(req.target)) })
}

serveRequests(node, ops)
