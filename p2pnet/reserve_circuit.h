#pragma once
// A slot on a circuit relay, and the relayed address the miner announces through it.

#include <chrono>
#include <span>

#include "libp2p/host/host.h"
#include "libp2p/multiformats/multiaddr.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::p2pnet {

inline constexpr std::chrono::seconds kReserveTimeout{30};

// "<relay addr>/p2p/<relay>/p2p-circuit/p2p/<own id>" from the first relay address (its own
// trailing /p2p/<relay> taken off), or "/p2p/<relay>/p2p-circuit/p2p/<own id>" when there is no
// usable one.
Result<libp2p::Multiaddr> circuitAddress(const libp2p::PeerId& self, const libp2p::PeerId& relay,
                                         std::span<const libp2p::Multiaddr> relayAddrs);

// Reserves a slot on the relay within 30 s of the context and returns the relayed address.
// Errors: "p2pnet: host is required", "p2pnet: relay peer id is required", "p2pnet: a host
// cannot reserve on itself", "reserve on relay %s: %w". Blocks: never call it from a thread
// that runs the host's executor.
Result<libp2p::Multiaddr> ReserveCircuit(const Context& ctx, libp2p::Host* host,
                                         const libp2p::PeerId& relay,
                                         std::span<const libp2p::Multiaddr> relayAddrs);

}  // namespace korvel::p2pnet
