// The honest peer of bench/p2p_load.sh: each probe is a fresh js-libp2p node (a new identity)
// that connects to the miner, fetches one shard and looks the miner up in the DHT, and says how
// long each step took.
//
// Usage: node probe_peer.mjs '{}'
// Prints {"event":"ready",…}, then answers one JSON request a line (see serve_requests.mjs):
//   {"op":"probe","tcp":ma,"quic"?:ma,"cidSha256":hex,"size":n,"account"?:text,
//    "minerId":id,"fetchTimeoutMs":n,"dhtTimeoutMs":n}
//       -> {"tcp":{"ok","ms","error"?},"quic"?:{…},"dht"?:{…}}
//       tcp and quic: the shard named by its sha2-256 CID fetched over that transport, from the
//       dial to its last byte, checked for status 0, size and digest. dht: from the fetch's
//       connection on, the miner found as a provider of its miner key (the CID of
//       "korvel/miner/" + the lower-cased account) by a query that starts at the miner.
// Exits on stdin EOF, and in any case after a hard limit so nothing outlives a run.
import './polyfill.mjs'
import { createHash } from 'node:crypto'
import { serveRequests } from './serve_requests.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import * as Digest from 'multiformats/hashes/digest'

const SHARD = '/korvel/shard/1.0.0'
const RAW = 0x55
const SHA2_256 = 0x12
const HARD_LIMIT_MS = Number(process.env.KORVEL_PEER_LIMIT_MS ?? 900000)

const hardStop = setTimeout(() => process.exit(3), HARD_LIMIT_MS)
hardStop.unref()
const quicTransport = (await import('@chainsafe/libp2p-quic')).quic

const sha256 = bytes => createHash('sha256').update(bytes).digest()
const rawCid = digest => CID.createV1(RAW, Digest.create(SHA2_256, digest))

function uvarint (n) {
  const out = []
  while (n >= 0x80) {
    out.push((n % 0x80) | 0x80)
    n = Math.floor(n / 0x80)
  }
  out.push(n)
  return Uint8Array.from(out)
}

function framed (bytes) {
  const prefix = uvarint(bytes.length)
  const out = new Uint8Array(prefix.length + bytes.length)
  out.set(prefix)
  out.set(bytes, prefix.length)
  return out
}

function fresh (transports, dht) {
  return createLibp2p({
    transports,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      ping: ping(),
      ...(dht
        ? {
            dht: kadDHT({
              protocol: '/ipfs/kad/1.0.0',
              clientMode: true,
              peerInfoMapper: passthroughMapper,
              allowQueryWithZeroPeers: false
            })
          }
        : {})
    }
  })
}

const since = start => Math.round(performance.now() - start)

async function fetchShard (node, addr, req) {
  const start = performance.now()
  const signal = AbortSignal.timeout(req.fetchTimeoutMs)
  try {
    const stream = await node.dialProtocol(multiaddr(addr), SHARD, { signal })
    const request = new TextEncoder().encode(JSON.stringify({ cid: rawCid(Buffer.from(req.cidSha256, 'hex')).toString() }))
    const parts = []
    const abort = () => stream.abort(new Error('fetch timed out'))
    signal.addEventListener('abort', abort)
    try {
      await Promise.all([
        stream.sink([framed(request)]),
        (async () => { for await (const piece of stream.source) parts.push(piece.subarray()) })()
      ])
    } finally {
      signal.removeEventListener('abort', abort)
    }
    const got = Buffer.concat(parts)
    const ms = since(start)
    if (got.length === 0) return { ok: false, ms, error: 'no status byte' }
    if (got[0] !== 0) return { ok: false, ms, error: `status ${got[0]}` }
    const body = got.subarray(1)
    if (body.length !== req.size) return { ok: false, ms, error: `${body.length} bytes` }
    if (sha256(body).toString('hex') !== req.cidSha256) return { ok: false, ms, error: 'wrong bytes' }
    return { ok: true, ms }
  } catch (err) {
    return { ok: false, ms: since(start), error: String(err?.message ?? err) }
  }
}

// The miner must be in the routing table (identify has run) before a query can start there.
async function findMiner (node, req) {
  const start = performance.now()
  const controller = new AbortController()
  const signal = AbortSignal.any([controller.signal, AbortSignal.timeout(req.dhtTimeoutMs)])
  try {
    const dht = node.services.dht
    while (dht.routingTable.size === 0) {
      if (signal.aborted) throw new Error('the miner never joined the routing table')
      await new Promise(resolve => setTimeout(resolve, 20))
    }
    const key = rawCid(sha256(Buffer.from('korvel/miner/' + req.account.trim().toLowerCase())))
    for await (const ev of dht.findProviders(key, { signal })) {
      if (ev.name === 'PROVIDER' && ev.providers.some(p => p.id.toString() === req.minerId)) {
        return { ok: true, ms: since(start) }
      }
    }
    return { ok: false, ms: since(start), error: 'the miner is not among the providers' }
  } catch (err) {
    return { ok: false, ms: since(start), error: String(err?.message ?? err) }
  } finally {
    controller.abort()
  }
}

async function probe (req) {
  const out = {}
  const node = await fresh([tcp()], req.account != null)
  try {
    out.tcp = await fetchShard(node, req.tcp, req)
    if (req.account != null) out.dht = await findMiner(node, req)
  } finally {
    await node.stop().catch(() => {})
  }
  if (req.quic != null) {
    const q = await fresh([quicTransport()], false)
    try {
      out.quic = await fetchShard(q, req.quic, req)
    } finally {
      await q.stop().catch(() => {})
    }
  }
  return out
}

// The request loop wants a node of its own to announce; this one never dials.
const idle = await fresh([tcp()], false)
serveRequests(idle, { probe })
