#pragma once
// Provider announcements: while the miner is serving (a public endpoint, or a relayed address
// seen in the last 3 minutes) it tells the chain where it is reached, at start, every 5 minutes
// and once more when the chain comes back after an outage. Each announcement holds for 6 hours.

#include <chrono>
#include <string_view>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/miner.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr auto kAnnounceInterval = std::chrono::seconds(300);
inline constexpr auto kAnnouncementLifetime = std::chrono::seconds(21'600);
inline constexpr auto kRelayFreshness = std::chrono::seconds(180);
inline constexpr uint64_t kAnnounceGas = 400'000;

// Is the miner reachable at now?
bool serving(const Miner& miner, std::chrono::system_clock::time_point now);

// One MsgAnnounceProvider, under the miner's announce lock.
Result<void> announceEndpoint(const Context& ctx, Miner& miner);

// The announce task's memory of the serving state it last reported.
class AnnounceTask {
 public:
  // One step: note a change of the serving state, and announce while serving.
  void step(const Context& ctx, Miner& miner, std::string_view reason);

 private:
  bool lastServing_ = false;
};

// At once, then every 5 minutes on the miner's clock until ctx ends.
void announceLoop(const Context& ctx, Miner& miner);

// The miner's onRestore: one announcement when serving, then one status report.
void announceAfterReconnect(const Context& ctx, Miner& miner);

}  // namespace korvel::miner
