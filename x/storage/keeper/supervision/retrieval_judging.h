#pragma once
// Retrieval probes counted per miner over judging windows of several epochs: assigned probes,
// missed probes that say something about serving, and the judgement of each window with its
// ladder of bad windows (a timed suspension from probing, then "degraded" with a slash).

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Counts one probe handed to the miner in epoch epochIndex; an unknown miner is nothing.
Result<void> recordRetrievalProbeAssigned(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view miner, uint64_t epochIndex);

// Counts an unanswered probe as a miss, or emits why it is void; an unknown miner is nothing.
Result<void> recordRetrievalProbeMiss(const Keeper& keeper, const chain::Context& ctx,
                                      const v1::Challenge& probe);

// Why a miss of this probe says nothing about the miner's serving, or "" when it counts.
std::string retrievalVoidReason(const Keeper& keeper, const chain::Context& ctx,
                                const v1::Challenge& probe, const v1::Miner& miner);

// Judges every miner's window at epochIndex with the stored parameters.
Result<void> JudgeRetrievalWindows(const Keeper& keeper, const chain::Context& ctx,
                                   uint64_t epochIndex);

// Judges the miner's window once it has run interval epochs and stores the miner. The caller
// applies the fallbacks of interval and epochSeconds.
Result<void> judgeMinerRetrievalWindow(const Keeper& keeper, const chain::Context& ctx,
                                       v1::Miner& miner, uint64_t epochIndex, uint32_t interval,
                                       int64_t now, int64_t epochSeconds, const v1::Params& params);

// One rung of the ladder for a laddered window: degrade with a slash, else suspend.
Result<void> applyRetrievalPenalty(const Keeper& keeper, const chain::Context& ctx,
                                   v1::Miner& miner, int64_t now, int64_t epochSeconds,
                                   uint32_t missBps, const v1::Params& params);

// Books retrieval_slash_bps of the stake to the compensation pool, never below the serving
// floor. The caller stores the miner.
Result<void> slashMinerForRetrievalFailure(const Keeper& keeper, const chain::Context& ctx,
                                           v1::Miner& miner, int64_t now, const v1::Params& params);

}  // namespace korvel::storage
