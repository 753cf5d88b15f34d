/*
 * Shortens an address list by sorting it into four groups by the text of each address and then
 * drawing from the groups in order of preference until the limit is reached. Within a group the
 * input order is kept.
 */
#include "cmd/korvel-miner/shard_network/announce_cap.h"

#include <algorithm>
#include <cstdint>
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
    // The order of these tests matters: a relayed address may also contain /tcp/ or /quic-v1 and
    // has to count as relayed.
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
  auto add = [&](const std::vector<libp2p::Multiaddr>& group, size_t from, size_t to) {
    for (size_t i = from; i < std::min(to, group.size()) && out.size() < limit; ++i) {
      out.push_back(group[i]);
    }
  };
  constexpr size_t kAll = SIZE_MAX;
  add(relayed, 0, kAll);
  // With max 8, five QUIC and four TCP addresses give q1, t1, q2 to q5, t2, t3.
  add(quic, 0, 1);
  add(tcp, 0, 1);
  add(quic, 1, kAll);
  add(tcp, 1, kAll);
  add(other, 0, kAll);
  return out;
}

}  // namespace korvel::miner
