#pragma once
// The mining status report: at start-up and then every minute the daemon reads its own miner
// record, its rewards and the chain's stake parameters from the gateway and logs two summary lines
// plus one warning per problem it sees. It only informs the operator.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/miner.h"
#include "math/int.h"
#include "util/clock.h"
#include "util/error.h"

namespace korvel::miner {

struct MiningStatusReport {
  std::string status;
  std::string stakeWei;
  std::string minStakeWei;
  bool eligible = false;
  bool degraded = false;
  std::string slashedWei;
  int64_t lastSlashAtUnix = 0;
  std::string pendingReleaseWei;
  std::string unclaimedVestingWei;
  std::string claimableWei;  // empty when not read
  uint64_t consecutiveFailures = 0;
  std::vector<std::string> warnings;
};

// The bodies are the gateway's raw answers (rewards and status may be empty); configuredStake is
// the stake the admission gates settled, if any.
Result<MiningStatusReport> buildMiningStatusReport(std::string_view minerBody,
                                                   std::string_view rewardsBody,
                                                   std::string_view statusBody,
                                                   const std::optional<math::Int>& configuredStake);

// The summary lines of a report, in order, as they are logged.
std::vector<std::string> summaryLines(const MiningStatusReport& report);
void logSummary(const MiningStatusReport& report);

// One read, build and log.
Result<void> miningStatusOnce(const Context& ctx, const Miner& miner);

// miningStatusOnce at every tick (the first one interval after the start) until ctx ends.
void miningStatusLoop(const Context& ctx, const Miner& miner, std::chrono::nanoseconds interval,
                      const Clock& clock = systemClock());

}  // namespace korvel::miner
