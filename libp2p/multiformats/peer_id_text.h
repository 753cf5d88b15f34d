#pragma once
// The multihash inside a peer id and its text forms. The PeerId type (libp2p/crypto) builds on
// this; multiaddr's /p2p/ values use it directly.

#include <cstddef>
#include <string>
#include <string_view>

#include "libp2p/multiformats/multihash.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

// Keys whose marshalled form is at most this long are inlined in their peer id; longer ones are
// hashed, so a longer identity multihash names no peer.
inline constexpr size_t kMaxInlinedKeySize = 42;

// A peer id is an identity multihash (of a short public key) or a 32-byte sha2-256 one.
Result<Multihash> peerIdMultihashFromBytes(BytesView bytes);
// Text starting with '1' or "Qm": base58btc of the multihash. Otherwise a multibase CIDv1
// whose codec must be libp2p-key (0x72).
Result<Multihash> parsePeerIdText(std::string_view text);
// base58btc of the multihash, the form peers display and expect.
std::string peerIdText(const Multihash& hash);

}  // namespace korvel::libp2p
