/*
 * Builds the ordered list of ways to reach one miner from the address lists of a plan shard.
 * providersForShard decodes the peer id, takes either the public or the local addresses, and
 * appends the relay addresses once orderRelayAddrs has ranked them. Texts that do not parse are
 * dropped without notice; only a bad peer id is an error. Latencies are only read here, from the
 * caller's map.
 */
#include "uploadclient/providers.h"

#include <algorithm>

#include "uploadclient/local_addr.h"
#include "util/quote.h"
#include "x/storage/types/limits.h"

namespace korvel::uploadclient {

using storage::trimSpace;

SplitAddrs splitDirectAddrs(const std::vector<std::string>& addrs) {
  SplitAddrs out;
  for (const auto& text : addrs) {
    auto ma = libp2p::Multiaddr::parse(trimSpace(text));
    if (!ma) continue;
    (isLocalAddr(*ma) ? out.local : out.publicAddrs).push_back(text);
  }
  return out;
}

std::vector<libp2p::Multiaddr> parseAddrs(const std::vector<std::string>& addrs) {
  std::vector<libp2p::Multiaddr> out;
  for (const auto& text : addrs) {
    if (auto ma = libp2p::Multiaddr::parse(trimSpace(text))) out.push_back(*std::move(ma));
  }
  return out;
}

std::optional<libp2p::PeerId> relayPeerFromCircuit(std::string_view addr) {
  auto ma = libp2p::Multiaddr::parse(trimSpace(addr));
  if (!ma || !ma->hasProtocol(libp2p::protocol::kP2pCircuit)) return std::nullopt;
  // In a circuit address the relay comes before the miner, so "/p2p/R/p2p-circuit/p2p/M" must stop
  // at R. Going on to the last p2p component would look up the miner's latency instead.
  for (const auto& c : ma->components()) {
    if (c.code() != libp2p::protocol::kP2p) continue;
    auto id = libp2p::PeerId::fromBytes(c.value());
    if (!id) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

std::vector<std::string> orderRelayAddrs(const std::vector<std::string>& addrs,
                                         const RelayLatencies& latencies) {
  struct item {
    std::string raw;
    std::chrono::nanoseconds lat{0};
    bool known = false;
    size_t index = 0;
  };
  std::vector<item> items;
  items.reserve(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    item it{addrs[i], {}, false, i};
    if (auto relay = relayPeerFromCircuit(addrs[i])) {
      // Keys are compared as text, so the map must hold ids in the form toString() gives.
      if (auto found = latencies.find(relay->toString()); found != latencies.end()) {
        it.lat = found->second;
        it.known = true;
      }
    }
    items.push_back(std::move(it));
  }
  // With relays A at 80 ms, B at 20 ms and C unmeasured, the order is B, A, C. The known flag is
  // compared first; otherwise the zero latency of an unmeasured relay would put C in front.
  std::stable_sort(items.begin(), items.end(), [](const item& a, const item& b) {
    if (a.known != b.known) return a.known;
    if (a.known && a.lat != b.lat) return a.lat < b.lat;
    return a.index < b.index;
  });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& it : items) out.push_back(std::move(it.raw));
  return out;
}

Result<std::vector<providerChoice>> providersForShard(const PlanShard& shard,
                                                      const RelayLatencies& latencies) {
  const std::string_view peerText = trimSpace(shard.PeerID);
  auto peer = libp2p::PeerId::parse(peerText);
  if (!peer) {
    return fail(wrapf(peer.error(), "upload client: miner peer id {}", quote(peerText)));
  }
  std::vector<std::string> local = shard.LocalAddrs;
  std::vector<std::string> publicAddrs = shard.PublicAddrs;
  // DirectAddrs is a fallback for plans that fill neither list; one entry in either list, even one
  // that does not parse, keeps it unused.
  if (local.empty() && publicAddrs.empty()) {
    auto split = splitDirectAddrs(shard.DirectAddrs);
    local = std::move(split.local);
    publicAddrs = std::move(split.publicAddrs);
  }
  std::vector<providerChoice> out;
  // The choice rests on the list being non-empty, not on what parses: if every public text is
  // junk, there is no first choice and the local addresses are still not tried.
  if (!publicAddrs.empty()) {
    auto addrs = parseAddrs(publicAddrs);
    if (!addrs.empty()) out.push_back({{*peer, std::move(addrs)}, providerClass::direct});
  } else {
    auto addrs = parseAddrs(local);
    if (!addrs.empty()) out.push_back({{*peer, std::move(addrs)}, providerClass::local});
  }
  if (!shard.RelayAddrs.empty()) {
    auto addrs = parseAddrs(orderRelayAddrs(shard.RelayAddrs, latencies));
    if (!addrs.empty()) out.push_back({{*peer, std::move(addrs)}, providerClass::relay});
  }
  // The result can be empty without being an error, so callers must handle a miner with no usable
  // address.
  return out;
}

}  // namespace korvel::uploadclient
