#pragma once
// Relayed ("/p2p-circuit") addresses that would route through this host itself.

#include <span>
#include <vector>

#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/multiaddr.h"

namespace korvel::p2pnet {

// True when addr's first p2p-circuit component has a component before it whose value is a
// peer id equal to self.
bool circuitRelayIs(const libp2p::PeerId& self, const libp2p::Multiaddr& addr);

// addrs in order, without those for which circuitRelayIs holds.
std::vector<libp2p::Multiaddr> withoutSelfCircuits(const libp2p::PeerId& self,
                                                   std::span<const libp2p::Multiaddr> addrs);

}  // namespace korvel::p2pnet
