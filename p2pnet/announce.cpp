/*
 * Rewrites the host's addresses in a single pass and compares them by text only after rewriting,
 * so two interfaces on the same port collapse into one announced address.
 */
#include "p2pnet/announce.h"

#include <set>
#include <string>

namespace korvel::p2pnet {

using libp2p::Multiaddr;

std::vector<Multiaddr> AnnounceAddrs(std::span<const Multiaddr> hostAddrs,
                                     std::string_view publicHost) {
  std::optional<Multiaddr> publicIp;
  if (!publicHost.empty()) {
    auto m = Multiaddr::parse("/ip4/" + std::string(publicHost));
    if (m) publicIp = std::move(*m);
  }
  std::vector<Multiaddr> out;
  std::set<std::string> seen;
  for (const auto& addr : hostAddrs) {
    Multiaddr candidate = addr;
    if (publicIp && addr.size() >= 2 && addr.toString().starts_with("/ip4/")) {
      candidate = publicIp->encapsulate(addr.slice(1));
    }
    if (seen.insert(candidate.toString()).second) out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace korvel::p2pnet
