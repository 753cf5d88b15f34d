#pragma once
// The shard network's two background loops: the address refresh every 60 s and the DHT
// provider announcement every 300 s. Both end when the context does.

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "libp2p/multiformats/multiaddr.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr std::chrono::seconds kRelayRefreshInterval{60};
inline constexpr std::chrono::seconds kProviderAnnounceInterval{300};
inline constexpr std::chrono::seconds kAnnounceTimeout{30};

// Rebuilds the announced address list (renewing relay reservations, calling the ready
// callback) and returns it.
using AddressRefresh = std::function<std::vector<libp2p::Multiaddr>()>;

// Runs refresh every interval (60 s in the daemon), the first time one interval after the start.
void refreshRelayReservations(const Context& ctx, const AddressRefresh& refresh, const Clock& clock,
                              std::chrono::nanoseconds interval = kRelayRefreshInterval);

// The DHT calls the announcement makes.
struct ProviderDirectory {
  std::function<Result<void>(const Context&)> waitForRoutingPeers;
  std::function<Result<void>(const Context&, std::string_view address,
                             std::span<const libp2p::Multiaddr> addrs)>
      announce;
};

// At once: wait up to 30 s for a routing peer (logged when none came), then refresh and
// announce (30 s); then every 300 s refresh and announce again.
void announceShardProvider(const Context& ctx, const ProviderDirectory& dht,
                           const std::string& address, const AddressRefresh& refresh,
                           const Clock& clock);

}  // namespace korvel::miner
