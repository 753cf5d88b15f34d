// Prints the libp2p peer ids js-libp2p derives for secp256k1 keys given as arguments:
//   priv:<64 hex digits>    the 32-byte private key
//   pub:<66 hex digits>     the 33-byte compressed public key
// Output: one JSON line {"ids":[...]} in argument order, or {"error":...} with exit status 1.
import './polyfill.mjs'
import { privateKeyFromRaw, publicKeyFromRaw } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromPublicKey } from '@libp2p/peer-id'

function bytes (hex) {
  if (!/^([0-9a-f]{2})*$/i.test(hex)) throw new Error(`not hex: ${hex}`)
  return Uint8Array.from(Buffer.from(hex, 'hex'))
}

function idOf (arg) {
  const [kind, hex] = arg.split(':')
  if (kind === 'priv') return peerIdFromPrivateKey(privateKeyFromRaw(bytes(hex))).toString()
  if (kind === 'pub') return peerIdFromPublicKey(publicKeyFromRaw(bytes(hex))).toString()
  throw new Error(`unknown key kind ${JSON.stringify(kind)}`)
}

try {
  process.stdout.write(JSON.stringify({ ids: process.argv.slice(2).map(idOf) }) + '\n')
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e && e.message ? e.message : e) }) + '\n')
  process.exitCode = 1
}
