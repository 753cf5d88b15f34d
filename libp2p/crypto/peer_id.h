#pragma once
// Peer ids: the multihash of a peer's marshalled PublicKey, inlined (identity multihash) when
// it is at most 42 bytes, else its sha2-256. Text form: base58btc of the multihash.

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/crypto/keys.h"
#include "libp2p/multiformats/multihash.h"
#include "libp2p/multiformats/peer_id_text.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

class PeerId {
 public:
  static constexpr size_t kMaxInlineKeySize = kMaxInlinedKeySize;

  // The empty id, which names no peer.
  PeerId() = default;

  static PeerId fromPublicKey(const PublicKey& key);
  // The binary form (a multihash): identity, or sha2-256 with a 32-byte digest.
  static Result<PeerId> fromBytes(BytesView bytes);
  static Result<PeerId> fromMultihash(const Multihash& hash);
  // base58btc ("12D3KooW…", "16Uiu2HA…", "Qm…") or a CIDv1 with the libp2p-key codec.
  static Result<PeerId> parse(std::string_view text);

  bool empty() const { return !hash_.has_value(); }
  // Empty bytes for the empty id.
  const Bytes& bytes() const;
  // base58btc; "" for the empty id.
  std::string toString() const;
  // CIDv1 libp2p-key in base32 ("bafz…").
  std::string toCidString() const;

  // The public key inlined in an identity peer id; nullopt for a hashed id. An error when an
  // inlined key does not decode.
  Result<std::optional<PublicKey>> inlinedPublicKey() const;
  // Whether this id is the id of key.
  bool matches(const PublicKey& key) const;

  bool operator==(const PeerId& o) const { return bytes() == o.bytes(); }
  std::strong_ordering operator<=>(const PeerId& o) const { return bytes() <=> o.bytes(); }

 private:
  explicit PeerId(Multihash hash) : hash_(std::move(hash)) {}
  std::optional<Multihash> hash_;
};

}  // namespace korvel::libp2p

template <>
struct std::hash<korvel::libp2p::PeerId> {
  size_t operator()(const korvel::libp2p::PeerId& id) const noexcept;
};
