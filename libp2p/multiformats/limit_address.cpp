/*
 * Picks the key; the circuit test comes first because a relayed address can hold the relay's IP
 * too.
 */
#include "libp2p/multiformats/limit_address.h"

namespace korvel::libp2p {

std::string limitAddress(const Multiaddr& remote) {
  if (remote.hasProtocol(protocol::kP2pCircuit)) return remote.toString();
  for (const auto& c : remote.components()) {
    if (c.code() == protocol::kIp4 || c.code() == protocol::kIp6) return c.valueText();
  }
  return remote.toString();
}

}  // namespace korvel::libp2p
