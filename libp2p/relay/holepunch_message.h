#pragma once
// The DCUtR wire message (CONNECT with observed addresses, SYNC) and its codec, apart from the
// hole puncher so that the codec builds without the host.

#include <cstddef>
#include <vector>

#include "libp2p/multiformats/multiaddr.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p::relay {

inline constexpr size_t kMaxHolePunchMessage = 4096;

struct HolePunchMessage {
  enum class Type { kConnect = 100, kSync = 300 };
  Type type = Type::kConnect;
  std::vector<Multiaddr> addrs;
};
Bytes encode(const HolePunchMessage& m);
// Addresses that do not decode are dropped; a message without a known type is an error.
Result<HolePunchMessage> decodeHolePunch(BytesView bytes);

}  // namespace korvel::libp2p::relay
