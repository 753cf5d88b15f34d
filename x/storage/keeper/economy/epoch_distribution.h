#pragma once
// The closing epoch's mining budget paid to the miners by weight, as a resumable state machine
// that advances a bounded number of work units per block: pass 1 weighs the miners into weight
// rows, pass 2 pays the rows pro rata into vesting, pass 3 judges every miner's retrieval window,
// and the seal returns what was not paid to the storage pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Work units the end-block driver gives the distribution per block.
inline constexpr int64_t kEpochDistributionUnitsPerBlock = 500;

// "epoch_%d" of the index + 1; an id whose index is 0 is returned unchanged.
std::string nextEpochIDFor(std::string_view epochId);

struct EpochDistributionProgress {
  bool done = false;
  std::optional<math::Int> distributed;  // set when the seal ran
};

struct EpochDistributionRead {
  bool found = false;
  v1::EpochDistribution state;
};
Result<EpochDistributionRead> getEpochDistribution(const Keeper& keeper, const chain::Context& ctx);
Result<void> setEpochDistribution(const Keeper& keeper, const chain::Context& ctx,
                                  const v1::EpochDistribution& state);
// Deletes every weight row, then the state.
Result<void> clearEpochDistribution(const Keeper& keeper, const chain::Context& ctx);

// The epoch step's call for the open epoch, 500 units; a state left for another epoch is logged
// and discarded first.
Result<EpochDistributionProgress> runEpochDistribution(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       std::string_view openEpochId);
// The whole distribution of epochId in one call, for the host application.
Result<math::Int> DistributeEpochBudget(const Keeper& keeper, const chain::Context& ctx,
                                        std::string_view epochId);
// The stored state; false with an empty state when none is stored or it does not decode.
std::pair<v1::EpochDistribution, bool> EpochDistributionInFlight(const Keeper& keeper,
                                                                 const chain::Context& ctx);

Result<void> startEpochDistribution(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view closingEpochId);
// budget ≤ 0 means 500 units.
Result<EpochDistributionProgress> advanceEpochDistribution(const Keeper& keeper,
                                                           const chain::Context& ctx,
                                                           int64_t budget);

struct PassStep {
  int64_t used = 0;
  bool finished = false;
};
Result<PassStep> epochWeightPass(const Keeper& keeper, const chain::Context& ctx,
                                 v1::EpochDistribution& state, int64_t budget);
Result<PassStep> epochPayPass(const Keeper& keeper, const chain::Context& ctx,
                              v1::EpochDistribution& state, int64_t budget);
Result<PassStep> epochJudgePass(const Keeper& keeper, const chain::Context& ctx,
                                v1::EpochDistribution& state, int64_t budget);

// The miner's weight row, or nothing when it is not weighted.
std::optional<v1::EpochWeight> epochWeightForMiner(const Keeper& keeper, const chain::Context& ctx,
                                                   uint32_t bootBps, int64_t now,
                                                   const v1::Miner& miner,
                                                   const v1::Params& params);
Result<void> setEpochWeight(const Keeper& keeper, const chain::Context& ctx, uint64_t row,
                            const v1::EpochWeight& weight);
Result<math::Int> sealEpochDistribution(const Keeper& keeper, const chain::Context& ctx,
                                        const v1::EpochDistribution& state);

}  // namespace korvel::storage
