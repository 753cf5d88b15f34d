#pragma once
// Bootstrap peer and relay lists from flags or the gateway: "<address>/p2p/<peer id>" entries.

#include <span>
#include <string>
#include <vector>

#include "libp2p/crypto/peer_info.h"
#include "util/error.h"

namespace korvel::miner {

// Each entry trimmed, blank ones skipped; every other entry must be a multiaddr ending in
// /p2p/<id>. The first bad entry fails the whole list: "p2p peer %q: %w".
Result<std::vector<libp2p::PeerInfo>> parsePeerAddrs(std::span<const std::string> entries);

// The same for a list the gateway published: a bad entry is logged by name and skipped, since
// an operator cannot fix the gateway's list and should still be able to start.
std::vector<libp2p::PeerInfo> parsePublishedPeerAddrs(std::span<const std::string> entries);

}  // namespace korvel::miner
