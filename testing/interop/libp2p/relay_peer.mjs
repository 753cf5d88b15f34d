// A js-libp2p circuit relay v2 server driven by the C++ tests, with the stdin/stdout protocol
// of peer.mjs.
//
// Usage: node relay_peer.mjs '<json config>'
//   config: { "keyHex"?: "<PrivateKey protobuf, hex>", "listen": ["/ip4/127.0.0.1/tcp/0"],
//             "limited"?: bool }
//   Without "limited" the relay applies no data or duration limit to relayed connections, as
//   the network's relays must; with it, the stock limits.
// Prints {"event":"ready","id":…,"addrs":[…]}, then answers:
//   {"op":"reservations"} -> {"peers": [ids of the peers holding a reservation]}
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
import { circuitRelayServer } from '@libp2p/circuit-relay-v2'
import { privateKeyFromProtobuf } from '@libp2p/crypto/keys'

const HARD_LIMIT_MS = Number(process.env.KORVEL_PEER_LIMIT_MS ?? 240000)

const config = JSON.parse(process.argv[2] ?? '{}')
const hardStop = setTimeout(() => process.exit(3), HARD_LIMIT_MS)
hardStop.unref()

const fromHex = hex => Uint8Array.from(Buffer.from(hex, 'hex'))

const node = await createLibp2p({
  privateKey: config.keyHex ? privateKeyFromProtobuf(fromHex(config.keyHex)) : undefined,
  addresses: { listen: config.listen ?? ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    relay: circuitRelayServer({ reservations: { applyDefaultLimit: config.limited === true } })
  }
})

const ops = {
  reservations: async () => ({
    peers: [...node.services.relay.reservations.keys()].map(p => p.toString())
  })
}

serveRequests(node, ops)
