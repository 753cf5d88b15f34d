/*
 * Finds circuits relayed by this host by looking only at the component before the first
 * p2p-circuit, then filters address lists with that test.
 */
#include "p2pnet/circuit.h"

namespace korvel::p2pnet {

using libp2p::Multiaddr;
using libp2p::PeerId;

bool circuitRelayIs(const PeerId& self, const Multiaddr& addr) {
  const auto& parts = addr.components();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].code() != libp2p::protocol::kP2pCircuit) continue;
    if (i == 0) return false;
    // The value may be a port or an IP, which does not parse as a peer id and so gives false.
    auto relay = PeerId::parse(parts[i - 1].valueText());
    return relay && *relay == self;
  }
  return false;
}

std::vector<Multiaddr> withoutSelfCircuits(const PeerId& self, std::span<const Multiaddr> addrs) {
  std::vector<Multiaddr> out;
  for (const auto& addr : addrs) {
    if (!circuitRelayIs(self, addr)) out.push_back(addr);
  }
  return out;
}

}  // namespace korvel::p2pnet
