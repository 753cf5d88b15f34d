#pragma once
// Dialling a peer without ever dialling this host, directly or through itself as a relay.

#include <span>

#include "libp2p/host/host.h"
#include "libp2p/multiformats/multiaddr.h"
#include "util/error.h"

namespace korvel::p2pnet {

// Nothing to do when the peer is already connected directly; else connects with addrs less
// the circuits through this host (the host's connect error unchanged). Blocks: never call it
// from a thread that runs the host's executor. A zero deadline is the host's dial time-out.
Result<void> ConnectPeer(libp2p::Host& host, const libp2p::PeerId& peer,
                         std::span<const libp2p::Multiaddr> addrs, libp2p::TimePoint deadline = {});

}  // namespace korvel::p2pnet
