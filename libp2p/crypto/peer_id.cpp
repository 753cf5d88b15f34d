/*
 * Derives a peer id from a key, its binary form or text, and renders it back. Input from outside
 * is checked by the multihash and text helpers, whose errors are passed on, and an unset hash_ is
 * the empty id.
 */
#include "libp2p/crypto/peer_id.h"

#include <string_view>

#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multicodec.h"
#include "libp2p/multiformats/peer_id_text.h"

namespace korvel::libp2p {

namespace {

// bytes() returns a reference, so the empty id needs an object that outlives the call.
const Bytes kEmpty;

}  // namespace

PeerId PeerId::fromPublicKey(const PublicKey& key) {
  Bytes marshalled = key.marshal();
  // A 36-byte marshalled Ed25519 key is inlined; a 95-byte ECDSA key is hashed.
  if (marshalled.size() <= kMaxInlineKeySize) return PeerId(Multihash::identity(marshalled));
  return PeerId(Multihash::sha2_256(marshalled));
}

Result<PeerId> PeerId::fromBytes(BytesView bytes) {
  auto hash = peerIdMultihashFromBytes(bytes);
  if (!hash) return fail(hash.error());
  return PeerId(std::move(*hash));
}

Result<PeerId> PeerId::fromMultihash(const Multihash& hash) { return fromBytes(hash.bytes()); }

Result<PeerId> PeerId::parse(std::string_view text) {
  auto hash = parsePeerIdText(text);
  if (!hash) return fail(hash.error());
  return PeerId(std::move(*hash));
}

const Bytes& PeerId::bytes() const { return hash_ ? hash_->bytes() : kEmpty; }

std::string PeerId::toString() const { return hash_ ? peerIdText(*hash_) : std::string(); }

std::string PeerId::toCidString() const {
  if (!hash_) return "";
  return Cid::v1(multicodec::kLibp2pKey, *hash_).toString(Multibase::kBase32);
}

Result<std::optional<PublicKey>> PeerId::inlinedPublicKey() const {
  // Having no inlined key is a success holding nullopt, distinct from the decoding error below.
  if (!hash_ || hash_->code() != multicodec::kIdentity) return std::optional<PublicKey>();
  auto key = PublicKey::unmarshal(hash_->digest());
  if (!key) return fail(wrap(key.error(), "peer id"));
  return std::optional<PublicKey>(std::move(*key));
}

bool PeerId::matches(const PublicKey& key) const { return *this == fromPublicKey(key); }

}  // namespace korvel::libp2p

size_t std::hash<korvel::libp2p::PeerId>::operator()(
    const korvel::libp2p::PeerId& id) const noexcept {
  // Hashes the bytes operator== compares, so equal ids land in the same bucket.
  return std::hash<std::string_view>()(korvel::asChars(id.bytes()));
}
