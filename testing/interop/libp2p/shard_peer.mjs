// A js-libp2p reader and uploader of the miner's shard protocols, driven by the C++ tests
// (and the daemon's end-to-end test) with the stdin/stdout protocol of peer.mjs.
//
// Usage: node shard_peer.mjs '<json config>'
//   config: { "keyHex": "<PrivateKey protobuf, hex>", "listen": ["/ip4/127.0.0.1/tcp/0"],
//             "circuit"?: true }
//   With "circuit" the peer can also dial "/p2p-circuit" addresses through a relay, with
//   "quic" also "/udp/…/quic-v1" ones.
// Fetch and upload answers carry "via": the remote address of the connection they ran on.
// Prints {"event":"ready","id":…,"addrs":[…]}, then answers one JSON request a line:
//   {"op":"fetch","target":ma|id,"hash"?,"cid"?,"intent"?,"rawRequestBytes"?:hex}
//       -> {"status": first byte or -1 when none, "size": bytes after it, "sha256": hex of them}
//       rawRequestBytes is sent as it stands instead of the length-prefixed JSON request.
//   {"op":"upload","target":ma|id,"meta":{…},"dataHex"?:hex,"size"?:n,"pattern"?:true,
//    "offset"?:n,"final"?:bool}
//       -> {"status": status byte or -1, "answer": the answer's JSON text}
//       With "holdMs": only the header and the first "sendBytes" (default 0) body bytes are
//       sent and the stream is closed holdMs later; the answer, once those bytes are out,
//       is {"held": true} when the miner said nothing on the stream, else {"held": false,
//       "status", "answer"} (see hold: past a window of bytes, held means a slot is taken).
//   {"op":"connections"} -> {"peers": [remote peer ids of the open connections]}
//   {"op":"quit"}
// Exits on stdin EOF, and in any case after a hard limit so nothing outlives a test.
import './polyfill.mjs'
import { createHash, randomBytes } from 'node:crypto'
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
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'

const SHARD = '/korvel/shard/1.0.0'
const UPLOAD = '/korvel/shard/upload/1.0.0'
const PING = '/ipfs/ping/1.0.0'
const PIECE = 32 * 1024
const HARD_LIMIT_MS = Number(process.env.KORVEL_PEER_LIMIT_MS ?? 240000)

const config = JSON.parse(process.argv[2] ?? '{}')
// Loaded only when asked for: its native module is not needed by the TCP tests.
const quicTransport = config.quic ? (await import('@chainsafe/libp2p-quic')).quic : null
const hardStop = setTimeout(() => process.exit(3), HARD_LIMIT_MS)
hardStop.unref()

const fromHex = hex => Uint8Array.from(Buffer.from(hex, 'hex'))
const target = t => t.startsWith('/') ? multiaddr(t) : peerIdFromString(t)

// The same bytes the C++ side makes: byte i = (i * 31 + 7 + (i >> 13)) mod 256.
function pattern (n) {
  const out = new Uint8Array(n)
  for (let i = 0; i < n; i++) out[i] = (i * 31 + 7 + Math.floor(i / 8192)) & 0xff
  return out
}

function uvarint (n) {
  const out = []
  while (n >= 0x80) {
    out.push((n % 0x80) | 0x80)
    n = Math.floor(n / 0x80)
  }
  out.push(n)
  return Uint8Array.from(out)
}

let lastVia = ''

function framed (bytes) {
  const prefix = uvarint(bytes.length)
  const out = new Uint8Array(prefix.length + bytes.length)
  out.set(prefix)
  out.set(bytes, prefix.length)
  return out
}

// Writes the pieces, half-closes, and returns everything the miner sent until it ended, and
// the remote address of the connection it ran on.
async function exchange (t, protocol, pieces) {
  const stream = await node.dialProtocol(target(t), protocol)
  const conn = node.getConnections().find(c => c.streams.includes(stream))
  lastVia = conn?.remoteAddr.toString() ?? ''

  const [, received] = await Promise.all([
    stream.sink((async function * () { yield * pieces })()).catch(() => {}),
    (async () => {
      const parts = []
      try {
        for await (const piece of stream.source) parts.push(piece.subarray())
      } catch {}
      return Buffer.concat(parts)
    })()
  ])
  return received
}

async function fetch (req) {
  const request = req.rawRequestBytes != null
    ? fromHex(req.rawRequestBytes)
    : framed(new TextEncoder().encode(JSON.stringify({ hash: req.hash, cid: req.cid, intent: req.intent })))
  const got = await exchange(req.target, SHARD, [request])
  const body = got.subarray(1)
  return {
    status: got.length > 0 ? got[0] : -1,
    size: body.length,
    sha256: createHash('sha256').update(body).digest('hex'),
    via: lastVia
  }
}

// The status byte and the answer's JSON text of an upload answer.
function answerOf (got) {
  if (got.length === 0) return { status: -1, answer: '' }
  // The answer's length prefix, then the JSON.
  let len = 0
  let shift = 1
  let i = 1
  for (; i < got.length; i++) {
    len += (got[i] & 0x7f) * shift
    shift *= 0x80
    if ((got[i] & 0x80) === 0) { i++; break }
  }
  return { status: got[0], answer: got.subarray(i, i + len).toString('utf8') }
}

// One ping round trip on conn. The miner answers in the order it queued what it sends on the
// connection, so all it sent before it read our ping has come once the answer is back.
async function pingOn (conn) {
  const stream = await conn.newStream(PING)
  const payload = randomBytes(32)
  const [, back] = await Promise.all([
    stream.sink([payload]),
    (async () => {
      const parts = []
      for await (const piece of stream.source) parts.push(piece.subarray())
      return Buffer.concat(parts)
    })()
  ])
  if (!back.equals(payload)) throw new Error('ping: wrong answer')
}

// An upload that stalls mid-body, so slot limits can be shown: the header and the first
// sendBytes body bytes go out, then nothing until holdMs later the stream is closed.
// The answer comes once the bytes are out and what the miner did with them is settled:
// {"held": true} when it said nothing on the stream, else {"held": false} with its status and
// answer. Past the stream's first window of 256 KiB (yamux) bytes leave only as the miner
// grants more, which it does for bytes it read or for those it dropped after answering; the
// miner reads body bytes only once the upload holds a slot. A ping after that brings whatever
// answer it sent first. So with more than a window of header and body, held means the upload
// holds its slot.
async function hold (req, header, data) {
  const stream = await node.dialProtocol(target(req.target), UPLOAD)
  const conn = node.getConnections().find(c => c.streams.includes(stream))
  const head = framed(new TextEncoder().encode(JSON.stringify(header)))
  const body = data.subarray(0, req.sendBytes ?? 0)
  let sent, release
  const bodySent = new Promise(resolve => { sent = resolve })
  const released = new Promise(resolve => { release = resolve })
  stream.sink((async function * () { yield head; yield body; sent(); await released })())
    .catch(() => {})
    .finally(() => stream.abort(new Error('held upload released')))
  const parts = []
  let ended = false
  const heard = (async () => {
    try {
      for await (const piece of stream.source) parts.push(piece.subarray())
    } catch {}
    ended = true
  })()
  try {
    await Promise.race([bodySent, heard])
    if (conn != null) await pingOn(conn)
    // Anything the ping's answer came after has reached the reader above by the next turn.
    await new Promise(resolve => setImmediate(resolve))
  } catch (err) {
    release()
    throw err
  }
  if (conn == null || parts.length > 0 || ended || stream.status !== 'open') {
    release()
    return { held: false, ...answerOf(Buffer.concat(parts)), streamStatus: stream.status }
  }
  setTimeout(release, req.holdMs)
  return { held: true }
}

async function upload (req) {
  const data = req.dataHex != null ? fromHex(req.dataHex) : pattern(req.size)
  const header = { meta: req.meta, size: data.length }
  if (req.offset) header.offset = req.offset
  if (req.final) header.final = true
  if (req.holdMs != null) return hold(req, header, data)
  const pieces = [framed(new TextEncoder().encode(JSON.stringify(header)))]
  for (let off = 0; off < data.length; off += PIECE) pieces.push(data.subarray(off, off + PIECE))
  const got = await exchange(req.target, UPLOAD, pieces)
  return { ...answerOf(got), via: lastVia }
}

const node = await createLibp2p({
  privateKey: config.keyHex ? privateKeyFromProtobuf(fromHex(config.keyHex)) : undefined,
  addresses: { listen: config.listen ?? ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp(), ...(config.circuit ? [circuitRelayTransport()] : []),
    ...(config.quic ? [quicTransport()] : [])],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() }
})

const ops = {
  fetch,
  upload,
  connections: async () => ({ peers: node.getConnections().map(c => c.remotePeer.toString()) })
}

serveRequests(node, ops)
