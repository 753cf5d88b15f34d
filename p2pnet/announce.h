#pragma once
// The addresses the miner announces, derived from the ones its host reports.

#include <span>
#include <string_view>
#include <vector>

#include "libp2p/multiformats/multiaddr.h"

namespace korvel::p2pnet {

// hostAddrs in order with, when publicHost is set, the first component of each "/ip4/…"
// address of two or more components replaced by /ip4/<publicHost> (kept as is when that does
// not parse); duplicates by text dropped, the first kept.
std::vector<libp2p::Multiaddr> AnnounceAddrs(std::span<const libp2p::Multiaddr> hostAddrs,
                                             std::string_view publicHost);

}  // namespace korvel::p2pnet
