#include "x/storage/types/miner_peer_id.h"

#include "crypto/secp256k1.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/multiaddr.h"
#include "util/hex.h"
#include "util/quote.h"
#include "x/storage/types/limits.h"

namespace korvel::storage {
namespace {

template <class Addrs>
Result<void> validatePeerAddrs(const Addrs& addrs) {
  if (static_cast<size_t>(addrs.size()) > kMaxPeerAddrs) {
    return failf("at most {} peer addresses may be announced, got {}", kMaxPeerAddrs, addrs.size());
  }
  for (const std::string& addr : addrs) {
    std::string_view trimmed = trimSpace(addr);
    if (trimmed.empty()) return fail("peer addresses must not be empty strings");
    auto parsed = libp2p::Multiaddr::parse(trimmed);
    if (!parsed) return fail(wrapf(std::move(parsed.error()), "peer address {}", quote(addr)));
    if (parsed->empty()) return failf("peer address {} has no protocol", quote(addr));
  }
  return {};
}

}  // namespace

Result<std::string> PeerIDForPublicKey(std::string_view publicKeyHex) {
  std::string_view text = trimSpace(publicKeyHex);
  if (text.starts_with("0x")) text.remove_prefix(2);
  // The decoder takes one "0x"/"0X" itself; handing it our own prefix makes it read the rest
  // strictly, so a further prefix ("0X…") fails as the digit it is not.
  auto bytes = hexDecode("0x" + std::string(text));
  if (!bytes) return fail(wrap(std::move(bytes.error()), "miner public key"));
  auto key = Secp256k1PublicKey::parse(*bytes);
  if (!key) return fail(wrap(std::move(key.error()), "miner public key is not a secp256k1 key"));
  // Deriving the id of a parsed key cannot fail.
  return libp2p::PeerId::fromPublicKey(libp2p::PublicKey::fromSecp256k1(*key)).toString();
}

Result<void> ValidatePeerAddrs(const std::vector<std::string>& addrs) {
  return validatePeerAddrs(addrs);
}

Result<void> ValidatePeerAddrs(const google::protobuf::RepeatedPtrField<std::string>& addrs) {
  return validatePeerAddrs(addrs);
}

}  // namespace korvel::storage
