/*
 * Keeps the one budget record that links the per-block release to the epoch distribution. A
 * booking either adds to the record or, when the epoch has changed, moves the old amount to the
 * storage pool and starts a new record. reservationEpochID supplies the epoch to book under, so a
 * changed answer there is what triggers the return.
 */
#include "x/storage/keeper/economy/mining_budget.h"

#include "korvel/storage/v1/economy.pb.h"
#include "x/storage/keeper/economy/epoch_distribution.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

EpochMiningBudget GetEpochMiningBudget(const Keeper& keeper, const chain::Context& ctx) {
  auto raw = keeper.store(ctx).get(singletonKey(kEpochMiningBudgetKey));
  v1::EpochMiningBudget record;
  if (!raw || !decodeRecord(*raw, record)) return {};
  return {record.epoch_id(), amountOf(record.remaining())};
}

Result<void> SetEpochMiningBudget(const Keeper& keeper, const chain::Context& ctx,
                                  std::string_view epochId, const Amount& remaining) {
  v1::EpochMiningBudget record;
  record.set_epoch_id(std::string(epochId));
  record.set_remaining(remaining.value().toString());
  auto raw = encodeStored(record);
  if (!raw) return fail(raw.error());
  keeper.store(ctx).set(singletonKey(kEpochMiningBudgetKey), *raw);
  return {};
}

Result<void> returnUnallocatedBudget(const Keeper& keeper, const chain::Context& ctx,
                                     const math::Int& amount) {
  if (!amount.isPositive()) return {};
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  pools->set_storage_pool_remaining(
      (amountOf(pools->storage_pool_remaining()).value() + amount).toString());
  return keeper.SetRewardPools(ctx, *pools);
}

// With 9 left for epoch_7, booking 5 for epoch_8 adds 9 to the pool and leaves a record of epoch_8
// with 5. With no record stored, the id differs and the old amount is not positive, so the booking
// is simply written.
BudgetBooking AddEpochMiningBudget(const Keeper& keeper, const chain::Context& ctx,
                                   std::string_view epochId, const math::Int& amount) {
  if (!amount.isPositive()) return {};
  const EpochMiningBudget stored = GetEpochMiningBudget(keeper, ctx);
  if (stored.epochId == epochId) {
    return {math::Int(),
            SetEpochMiningBudget(keeper, ctx, epochId, stored.remaining.value() + amount)};
  }
  math::Int returned;
  const math::Int old = stored.remaining.value();
  if (old.isPositive()) {
    // Must come before the record is overwritten, which would otherwise lose the old amount. If it
    // fails, the old budget record stays and nothing is reported as returned.
    if (auto r = returnUnallocatedBudget(keeper, ctx, old); !r) return {math::Int(), r};
    returned = old;
    ctx.events().emit("korvel.storage.epoch_budget_returned",
                      {{"epoch_id", stored.epochId}, {"amount_wei", old.toString()}});
  }
  return {returned, SetEpochMiningBudget(keeper, ctx, epochId, amount)};
}

std::string reservationEpochID(const Keeper& keeper, const chain::Context& ctx) {
  // While a distribution runs, new budget belongs to the epoch after the one it closes.
  auto inFlight = getEpochDistribution(keeper, ctx);
  if (inFlight && inFlight->found && !inFlight->state.next_epoch_id().empty()) {
    return inFlight->state.next_epoch_id();
  }
  const v1::Epoch open = GetEpochState(keeper, ctx);
  // An empty id means that no epoch has been opened yet.
  if (!open.epoch_id().empty()) return open.epoch_id();
  return "epoch_1";
}

}  // namespace korvel::storage
