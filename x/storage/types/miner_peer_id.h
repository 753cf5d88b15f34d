#pragma once
// A miner's libp2p peer id, derived from its secp256k1 account key, and the peer addresses it
// may announce.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "util/error.h"

namespace korvel::storage {

inline constexpr size_t kMaxPeerAddrs = 8;

// The base58 peer id ("16Uiu2…") of a compressed or uncompressed secp256k1 key in hex. White
// space around the text and one leading lower-case "0x" are removed; "0X" is not a prefix here.
// Errors: "miner public key: %w" (not hex), "miner public key is not a secp256k1 key: %w".
Result<std::string> PeerIDForPublicKey(std::string_view publicKeyHex);

// At most 8 addresses, each a non-empty multiaddr text (after trimming) with at least one
// protocol. An empty list is valid.
Result<void> ValidatePeerAddrs(const std::vector<std::string>& addrs);
Result<void> ValidatePeerAddrs(const google::protobuf::RepeatedPtrField<std::string>& addrs);

}  // namespace korvel::storage
