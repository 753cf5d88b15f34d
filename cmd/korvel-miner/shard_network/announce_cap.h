#pragma once
// The few addresses the miner announces out of all it could.

#include <span>
#include <vector>

#include "libp2p/multiformats/multiaddr.h"

namespace korvel::miner {

inline constexpr size_t kMaxAnnounceAddrs = 8;

// At most max addresses: unchanged when they fit (or max < 1); else, duplicates dropped,
// every relayed address first, then one QUIC and one TCP address before the second of either,
// then the rest of those, then anything else.
std::vector<libp2p::Multiaddr> capAnnounceAddrs(std::span<const libp2p::Multiaddr> addrs,
                                                int max);

}  // namespace korvel::miner
