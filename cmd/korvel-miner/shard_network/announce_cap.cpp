#include "cmd/korvel-miner/shard_network/announce_cap.h"

#include <set>
#include <string>

namespace korvel::miner {

std::vector<libp2p::Multiaddr> capAnnounceAddrs(std::span<const libp2p::Multiaddr> addrs,
                                                int max) {
  if (max < 1 || addrs.size() <= static_cast<size_t>(max)) {
    return {addrs.begin(), addrs.end()};
  }
  std::vector<libp2p::Multiaddr> relayed, quic, tcp, other;
  std::set<std::string> seen;
  for (const auto& a : addrs) {
    std::string text = a.toString();
    if (!seen.insert(text).second) continue;
    if (text.find("/p2p-circuit") != std::string::npos) {
      relayed.push_back(a);
    } else if (text.find("/quic-v1") != std::string::npos) {
      quic.push_back(a);
    } else if (text.find("/tcp/") != std::string::npos) {
      tcp.push_back(a);
    } else {
      other.push_back(a);
    }
  }
  std::vector<libp2p::Multiaddr> out;
  const size_t limit = static_cast<size_t>(max);
  auto add = [&](std::span<const libp2p::Multiaddr> group) {
    for (const auto& a : group) {
      if (out.size() >= limit) return;
      out.push_back(a);
    }
  };
  auto first = [](const std::vector<libp2p::Multiaddr>& g) {
    return std::span<const libp2p::Multiaddr>(g).first(std::min<size_t>(1, g.size()));
  };
  auto rest = [](const std::vector<libp2p::Multiaddr>& g) {
    return g.empty() ? std::span<const libp2p::Multiaddr>() : std::span(g).subspan(1);
  };
  add(relayed);
  add(first(quic));
  add(first(tcp));
  add(rest(quic));
  add(rest(tcp));
  add(other);
  return out;
}

}  // namespace korvel::miner
