#pragma once
// The ways to reach one assigned miner, in the order the client tries them: its public (or,
// when it lists none, its local) addresses, then its relayed addresses, fastest relay first.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/crypto/peer_info.h"
#include "uploadclient/plan.h"
#include "util/error.h"

namespace korvel::uploadclient {

enum class providerClass { local = 0, direct = 1, relay = 2 };

struct providerChoice {
  libp2p::PeerInfo info;
  providerClass cls = providerClass::direct;
};

// Latest measured connect time per relay peer id (base58).
using RelayLatencies = std::map<std::string, std::chrono::nanoseconds>;

struct SplitAddrs {
  std::vector<std::string> local;
  std::vector<std::string> publicAddrs;
};

// Each text that parses (blanks removed) goes, unchanged, to the local list when isLocalAddr
// holds for it and to the public list otherwise; the rest is dropped.
SplitAddrs splitDirectAddrs(const std::vector<std::string>& addrs);

// The texts that parse, blanks removed, in order.
std::vector<libp2p::Multiaddr> parseAddrs(const std::vector<std::string>& addrs);

// The relay's peer id of a "…/p2p/R/p2p-circuit/…" text: the first p2p component, and only
// when the address also has a p2p-circuit component.
std::optional<libp2p::PeerId> relayPeerFromCircuit(std::string_view addr);

// Relay addresses with a known latency first, fastest first; the others after; ties and the
// unknown ones in plan order.
std::vector<std::string> orderRelayAddrs(const std::vector<std::string>& addrs,
                                         const RelayLatencies& latencies);

// At most two choices: the direct or local one, then the relay one. Error
// "upload client: miner peer id %q: %w" when the peer id does not decode.
Result<std::vector<providerChoice>> providersForShard(const PlanShard& shard,
                                                      const RelayLatencies& latencies);

}  // namespace korvel::uploadclient
