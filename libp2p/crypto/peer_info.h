#pragma once
// A peer and the addresses it is reached at; the "/p2p/<id>" suffix of an address.

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/multiaddr.h"
#include "util/error.h"

namespace korvel::libp2p {

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

// Splits a trailing /p2p/<id> off: (the address before it, the id). Without one: (the address
// unchanged, nullopt). "/p2p/R/p2p-circuit/p2p/X" gives ("/p2p/R/p2p-circuit", X).
std::pair<Multiaddr, std::optional<PeerId>> splitPeerId(const Multiaddr& addr);

// An address that ends in /p2p/<id>: the id, and the address before it (left out when that is
// empty). Error "multiaddr %s does not end with /p2p/<peer id>" otherwise.
Result<PeerInfo> peerInfoFromP2pAddr(const Multiaddr& addr);
Result<PeerInfo> peerInfoFromP2pAddr(std::string_view text);

// The address with /p2p/<id> appended.
Multiaddr withPeerId(const Multiaddr& addr, const PeerId& id);

}  // namespace korvel::libp2p
