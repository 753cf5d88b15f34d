#include "p2pnet/connect_peer.h"

#include "libp2p/sync/blocking_host.h"
#include "p2pnet/circuit.h"

namespace korvel::p2pnet {

Result<void> ConnectPeer(libp2p::Host& host, const libp2p::PeerId& peer,
                         std::span<const libp2p::Multiaddr> addrs, libp2p::TimePoint deadline) {
  if (peer.empty()) return fail("p2pnet: provider is required");
  if (peer == host.id()) return fail("p2pnet: refusing to dial this host");
  // A limited (relayed) connection does not count: a direct one is still worth having.
  if (host.connectedness(peer) == libp2p::Connectedness::kConnected) return {};
  libp2p::PeerInfo info{peer, withoutSelfCircuits(host.id(), addrs)};
  return libp2p::connectBlocking(host, info, deadline);
}

}  // namespace korvel::p2pnet
