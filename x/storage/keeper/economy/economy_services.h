#pragma once
// The emission side of the module as the keeper's neighbours reach it: payouts, the release
// event, the vesting-liability counter, the daily capacity sample, the per-block release and
// the vesting sweep, the epoch close's bounded distribution and the epoch roll that advances the
// module's challenge generation.

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/services.h"

namespace korvel::storage {

class EconomyServices final : public EmissionServices {
 public:
  // Holds the host's keeper by reference: it is wired after this object is made.
  explicit EconomyServices(const Keeper& keeper) : keeper_(keeper) {}

  Result<void> payOutInt(const chain::Context& ctx, BytesView recipient,
                         const math::Int& amount) override;
  Result<math::Int> EnsureVestingLiability(const chain::Context& ctx) override;
  Result<void> RecordNetworkCapacityDay(const chain::Context& ctx) override;
  Result<void> ReleasePerBlock(const chain::Context& ctx) override;
  Result<int64_t> SweepVestingBuckets(const chain::Context& ctx, int64_t now, uint32_t vestingDays,
                                      int64_t limit) override;
  // One block's share (500 units) of the open epoch's distribution.
  Result<EpochDistributionStep> runEpochDistribution(const chain::Context& ctx,
                                                     const v1::Epoch& open) override;
  // One block's share of the challenge generation; the epoch opens when it is done.
  Result<void> advanceEpochRoll(const chain::Context& ctx) override;
  // Opens the epoch the state names, started now, and drops the generation document and the
  // challenges of the epoch 1000 before it.
  Result<void> finishEpochRoll(const chain::Context& ctx, const ChallengeGenState& state) override;
  void emitRelease(const chain::Context& ctx, std::string_view pool, std::string_view recipient,
                   const math::Int& amount) override;

 private:
  const Keeper& keeper_;
};

}  // namespace korvel::storage
