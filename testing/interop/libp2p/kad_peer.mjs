// A js-libp2p DHT node driven by the C++ DHT interop tests.
//
// Usage: node kad_peer.mjs '<json config>'
//   config: { "keyHex": "<PrivateKey protobuf, hex>", "listen": ["/ip4/127.0.0.1/tcp/0"],
//             "clientMode": false }
// Prints {"event":"ready","id":…,"addrs":[…]} once listening, then reads one JSON request a
// line on stdin and answers each with one JSON line carrying the same "id":
//   {"op":"dial","addr":ma}                        connect
//   {"op":"routing"}                               routing table size
//   {"op":"provide","cid":cid}                     announce ourselves as a provider
//   {"op":"findprov","cid":cid,"want":id?,"timeoutMs":n}
//                                                  providers found (stops early at "want")
//   {"op":"findpeer","peer":id,"timeoutMs":n}      the peer and its addresses from the DHT
//   {"op":"put","keyHex":hex,"valueHex":hex}       store a value
//   {"op":"get","keyHex":hex,"timeoutMs":n}        read a value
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
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'

const HARD_LIMIT_MS = Number(process.env.KORVEL_PEER_LIMIT_MS ?? 240000)

const config = JSON.parse(process.argv[2] ?? '{}')
const hardStop = setTimeout(() => process.exit(3), HARD_LIMIT_MS)
hardStop.unref()

function fromHex (hex) {
  return Uint8Array.from(Buffer.from(hex, 'hex'))
}

function toHex (bytes) {
  return Buffer.from(bytes).toString('hex')
}

const node = await createLibp2p({
  privateKey: config.keyHex ? privateKeyFromProtobuf(fromHex(config.keyHex)) : undefined,
  addresses: { listen: config.listen ?? ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    // Loopback peers only: keep their private addresses.
    dht: kadDHT({
      protocol: '/ipfs/kad/1.0.0',
      clientMode: config.clientMode ?? false,
      peerInfoMapper: passthroughMapper,
      allowQueryWithZeroPeers: true
    })
  }
})

const dht = node.services.dht

// "peer", not "id": the answer's "id" is the request's.
function peerJson (p) {
  return { peer: p.id.toString(), addrs: p.multiaddrs.map(a => a.toString()) }
}

async function drain (events) {
  for await (const ev of events) { void ev }
}

// Walks a query's events until pick returns a result. The query is aborted then and left to
// wind down on its own: closing a generator early can wait on its whole query.
async function first (events, controller, pick) {
  const it = events[Symbol.asyncIterator]()
  try {
    for (;;) {
      const { value, done } = await it.next()
      if (done) return undefined
      const out = pick(value)
      if (out !== undefined) return out
    }
  } finally {
    controller.abort()
  }
}

function queryOptions (req) {
  const controller = new AbortController()
  const signal = AbortSignal.any([controller.signal, AbortSignal.timeout(req.timeoutMs ?? 30000)])
  return { controller, options: { signal } }
}

async function findprov (req) {
  const { controller, options } = queryOptions(req)
  const found = new Map()
  try {
    await first(dht.findProviders(CID.parse(req.cid), options), controller, ev => {
      if (ev.name !== 'PROVIDER') return undefined
      for (const p of ev.providers) {
        const seen = found.get(p.id.toString()) ?? new Set()
        for (const a of p.multiaddrs) seen.add(a.toString())
        found.set(p.id.toString(), seen)
      }
      return req.want != null && found.has(req.want) ? true : undefined
    })
  } catch (err) {
    if (found.size === 0) throw err
  }
  return { providers: [...found].map(([id, addrs]) => ({ id, addrs: [...addrs] })) }
}

async function findpeer (req) {
  const { controller, options } = queryOptions(req)
  const peer = await first(dht.findPeer(peerIdFromString(req.peer), options), controller,
    ev => ev.name === 'FINAL_PEER' ? peerJson(ev.peer) : undefined)
  if (peer == null) throw new Error('peer not found')
  return peer
}

async function get (req) {
  const { controller, options } = queryOptions(req)
  const value = await first(dht.get(fromHex(req.keyHex), options), controller,
    ev => ev.name === 'VALUE' ? { valueHex: toHex(ev.value) } : undefined)
  if (value == null) throw new Error('value not found')
  return value
}

const ops = {
  dial: async req => {
    const conn = await node.dial(multiaddr(req.addr))
    return { peer: conn.remotePeer.toString() }
  },
  routing: async () => ({ size: dht.routingTable.size }),
  provide: async req => { await drain(dht.provide(CID.parse(req.cid))); return {} },
  findprov,
  findpeer,
  put: async req => { await drain(dht.put(fromHex(req.keyHex), fromHex(req.valueHex))); return {} },
  get
}

serveRequests(node, ops)
