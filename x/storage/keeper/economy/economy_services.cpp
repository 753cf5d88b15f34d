#include "x/storage/keeper/economy/economy_services.h"

#include "x/storage/keeper/economy/emission_ramp.h"
#include "x/storage/keeper/economy/epoch_distribution.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/economy/vesting_buckets.h"
#include "x/storage/keeper/economy/vesting_liability.h"
#include "x/storage/keeper/supervision/challenge_gen.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/epoch_id.h"

namespace korvel::storage {

Result<void> EconomyServices::payOutInt(const chain::Context& ctx, BytesView recipient,
                                        const math::Int& amount) {
  return storage::payOutInt(keeper_, ctx, recipient, amount);
}

Result<math::Int> EconomyServices::EnsureVestingLiability(const chain::Context& ctx) {
  return storage::EnsureVestingLiability(keeper_, ctx);
}

Result<void> EconomyServices::RecordNetworkCapacityDay(const chain::Context& ctx) {
  return storage::RecordNetworkCapacityDay(keeper_, ctx);
}

Result<void> EconomyServices::ReleasePerBlock(const chain::Context& ctx) {
  return storage::ReleasePerBlock(keeper_, ctx);
}

Result<int64_t> EconomyServices::SweepVestingBuckets(const chain::Context& ctx, int64_t now,
                                                     uint32_t vestingDays, int64_t limit) {
  return storage::SweepVestingBuckets(keeper_, ctx, now, vestingDays, limit);
}

Result<EpochDistributionStep> EconomyServices::runEpochDistribution(const chain::Context& ctx,
                                                                    const v1::Epoch& open) {
  auto progress = storage::runEpochDistribution(keeper_, ctx, open.epoch_id());
  if (!progress) return fail(progress.error());
  return EpochDistributionStep{progress->done, std::move(progress->distributed)};
}

void EconomyServices::emitRelease(const chain::Context& ctx, std::string_view pool,
                                  std::string_view recipient, const math::Int& amount) {
  storage::emitRelease(ctx, pool, recipient, amount);
}

Result<void> EconomyServices::advanceEpochRoll(const chain::Context& ctx) {
  auto stored = getChallengeGen(keeper_, ctx);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("epoch roll: challenge generation state is missing");
  ChallengeGenState state = std::move(**stored);
  auto step = advanceChallengeGen(keeper_, ctx, state, keeper_.challengeBatch());
  if (step.error) return fail(*step.error);
  if (step.result.Done) return finishEpochRoll(ctx, state);
  return setChallengeGen(keeper_, ctx, state);
}

Result<void> EconomyServices::finishEpochRoll(const chain::Context& ctx,
                                              const ChallengeGenState& state) {
  const uint64_t index = epochIndexFromID(state.epochId);
  v1::Epoch epoch = GetEpochState(keeper_, ctx);
  epoch.set_epoch_id(state.epochId);
  epoch.set_index(index);
  epoch.set_started_at_unix(ctx.blockTimeUnix());
  if (auto r = SetEpochState(keeper_, ctx, epoch); !r) return r;
  clearChallengeGen(keeper_, ctx);
  // The chain keeps the challenges of the last 1000 epochs.
  if (index > 1000) {
    if (auto r = PruneChallengeEpoch(keeper_, ctx, index - 1000); !r) return r;
  }
  ctx.events().emit(
      "korvel.storage.epoch",
      {{"epoch_id", state.epochId},
       {"challenges", std::to_string(state.created)},
       {"retrieval_probes", "0"},
       {"closed_epoch", state.roll.closedEpoch},
       {"closed_distributed_wei", state.roll.distributed.empty() ? "0" : state.roll.distributed}});
  return {};
}

}  // namespace korvel::storage
