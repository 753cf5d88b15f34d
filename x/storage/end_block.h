#pragma once
// The storage module's end-of-block work in its fixed order. Named sweeps run isolated: each on
// a cached child context committed only when it succeeds, so one bad record cannot stop the
// chain; it is logged, reported by one "korvel.storage.sweep_failed" event and retried in the
// next block. Every other step's error fails the block's end-block.

#include <cstdint>
#include <functional>
#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr std::string_view kSweepNetworkCapacityDay = "network-capacity-day";
inline constexpr std::string_view kSweepExpiredDeleteTasks = "expired-delete-tasks";
inline constexpr std::string_view kSweepIntentPurges = "intent-purges";
inline constexpr std::string_view kSweepVestingBuckets = "vesting-buckets";
inline constexpr std::string_view kSweepOverdueChallenges = "overdue-challenges";
inline constexpr std::string_view kSweepRetrievalProbeGen = "retrieval-probe-gen";
inline constexpr std::string_view kSweepRepairTasks = "repair-tasks";
inline constexpr std::string_view kSweepMinerDrainSchedule = "miner-drain-schedule";

Result<void> EndBlock(const Keeper& keeper, const chain::Context& ctx);

// Runs step on a cached child of ctx; an error or an amount-overflow abort drops the child's
// writes and events and is logged and reported instead. Never fails.
void runSweep(const chain::Context& ctx, std::string_view name,
              const std::function<Result<void>(const chain::Context&)>& step);

// Expires the due challenges (at most 64 per call) and drops entries that no longer match.
Result<void> expireOverdueChallenges(const Keeper& keeper, const chain::Context& ctx, int64_t now);

}  // namespace korvel::storage
