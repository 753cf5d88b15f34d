/*
 * Takes the trailing peer id off a multiaddr or puts one on. Both peerInfoFromP2pAddr overloads
 * end in splitPeerId, which looks at the last component only, so a relay's id earlier in the
 * address stays in the transport part.
 */
#include "libp2p/crypto/peer_info.h"

namespace korvel::libp2p {

std::pair<Multiaddr, std::optional<PeerId>> splitPeerId(const Multiaddr& addr) {
  // The empty check comes first because back() needs at least one component.
  if (addr.empty() || addr.components().back().code() != protocol::kP2p) {
    return {addr, std::nullopt};
  }
  // Values of p2p components were checked as peer ids when the address was made.
  auto id = PeerId::fromBytes(addr.components().back().value()).value();
  return {addr.slice(0, addr.size() - 1), std::move(id)};
}

Result<PeerInfo> peerInfoFromP2pAddr(const Multiaddr& addr) {
  auto [transport, id] = splitPeerId(addr);
  if (!id) return failf("multiaddr {} does not end with /p2p/<peer id>", addr.toString());
  PeerInfo info{std::move(*id), {}};
  // A bare "/p2p/X" names a peer without saying where it is, so addrs stays empty.
  if (!transport.empty()) info.addrs.push_back(std::move(transport));
  return info;
}

Result<PeerInfo> peerInfoFromP2pAddr(std::string_view text) {
  auto addr = Multiaddr::parse(text);
  if (!addr) return fail(addr.error());
  return peerInfoFromP2pAddr(*addr);
}

Multiaddr withPeerId(const Multiaddr& addr, const PeerId& id) {
  return addr.encapsulate(Multiaddr::parse("/p2p/" + id.toString()).value());
}

}  // namespace korvel::libp2p
