/*
 * Reads peer ids from bytes or text into a Multihash and writes them as base58. Both ways in end
 * in one check, which admits a non-empty identity multihash up to the inlined-key limit or a
 * 32-byte sha2-256 one.
 */
#include "libp2p/multiformats/peer_id_text.h"

#include "crypto/base58.h"
#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multicodec.h"

namespace korvel::libp2p {

namespace {

Result<Multihash> checkPeerIdHash(Multihash hash) {
  if (hash.code() == multicodec::kIdentity) {
    if (hash.digest().empty()) return fail("invalid peer id: empty identity multihash");
    if (hash.digest().size() > kMaxInlinedKeySize) {
      return fail("invalid peer id: identity multihash longer than an inlined key");
    }
    return hash;
  }
  if (hash.code() == multicodec::kSha2_256) {
    // Multihash::decode does not tie the length to the code, so it is checked here.
    if (hash.digest().size() != 32) return fail("invalid peer id: sha2-256 digest is not 32 bytes");
    return hash;
  }
  return failf("invalid peer id: multihash code {:#x} is neither identity nor sha2-256",
               hash.code());
}

}  // namespace

Result<Multihash> peerIdMultihashFromBytes(BytesView bytes) {
  auto hash = Multihash::decode(bytes);
  if (!hash) return fail(wrap(hash.error(), "invalid peer id"));
  return checkPeerIdHash(std::move(*hash));
}

Result<Multihash> parsePeerIdText(std::string_view text) {
  // In base58 a leading '1' stands for a zero byte, here the identity code 00, and a 32-byte
  // sha2-256 multihash, 1220 and the digest, starts with "Qm".
  if (text.starts_with('1') || text.starts_with("Qm")) {
    auto bytes = base58Decode(text);
    if (!bytes) return fail(wrap(bytes.error(), "invalid peer id"));
    return peerIdMultihashFromBytes(*bytes);
  }
  if (text.empty()) return fail("invalid peer id: empty text");
  auto cid = Cid::parse(text);
  if (!cid) return fail(wrap(cid.error(), "invalid peer id"));
  if (cid->version() != 1 || cid->codec() != multicodec::kLibp2pKey) {
    return failf("invalid peer id: cid codec {:#x} is not libp2p-key", cid->codec());
  }
  // The CID already holds a decoded multihash, so only the check remains.
  return checkPeerIdHash(cid->hash());
}

std::string peerIdText(const Multihash& hash) { return base58Encode(hash.bytes()); }

}  // namespace korvel::libp2p
