/*
 * Carries the keeper's emission calls to the free functions that do the work. Each method hands
 * its arguments to the namespace function of the same name, adding the stored keeper reference
 * except where only an event is emitted. Nothing is cached here, so state lives in the store
 * behind the context and errors travel back as results.
 */
#include "x/storage/keeper/economy/economy_services.h"

#include "x/storage/keeper/economy/emission_ramp.h"
#include "x/storage/keeper/economy/epoch_distribution.h"
#include "x/storage/keeper/economy/epoch_roll.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/economy/vesting_buckets.h"
#include "x/storage/keeper/economy/vesting_liability.h"

namespace korvel::storage {

Result<void> EconomyServices::payOutInt(const chain::Context& ctx, BytesView recipient,
                                        const math::Int& amount) {
  // The storage:: qualifier is needed: inside the class the bare name finds the member first and
  // hides the free function.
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
  // Only the epoch's id goes down; the rest of the open record is not used here.
  auto progress = storage::runEpochDistribution(keeper_, ctx, open.epoch_id());
  if (!progress) return fail(progress.error());
  // The distributed part is moved out because progress is a local that ends here, while done tells
  // the caller whether further blocks are needed.
  return EpochDistributionStep{progress->done, std::move(progress->distributed)};
}

void EconomyServices::emitRelease(const chain::Context& ctx, std::string_view pool,
                                  std::string_view recipient, const math::Int& amount) {
  storage::emitRelease(ctx, pool, recipient, amount);
}

Result<void> EconomyServices::advanceEpochRoll(const chain::Context& ctx) {
  return storage::advanceEpochRoll(keeper_, ctx);
}

Result<void> EconomyServices::finishEpochRoll(const chain::Context& ctx,
                                              const ChallengeGenState& state) {
  return storage::finishEpochRoll(keeper_, ctx, state);
}

}  // namespace korvel::storage
