/*
 * Turns the remaining pools into per-block emission ceilings, one emission year at a time. A
 * ceiling request arms the anchor if needed, derives the year index from the block time, and books
 * budgets from the pools only when the stored year differs. The booked budgets are then spread
 * over the year's blocks and capped. Anchor and year state are single records in the store, shared
 * by all these functions, so the first call of a new year fixes that year's budgets.
 */
#include "x/storage/keeper/economy/emission_decay.h"

#include "util/endian.h"
#include "util/saturating.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/emission_ramp.h"
#include "x/storage/keeper/economy/stored_values.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/params.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

constexpr int64_t kDefaultDecayIntervalSeconds = 31'536'000;
constexpr int64_t kMaxEmissionKvlPerBlock = 1000;

// Whole intervals since the anchor: 250 seconds at an interval of 100 is year 2. A block before
// the anchor is in year 0.
uint64_t yearIndexAt(int64_t anchor, int64_t now, int64_t interval) {
  if (interval <= 0) return 0;
  // The anchor may come from the governed ramp start, anywhere in int64.
  return secondsPast(anchor, now) / static_cast<uint64_t>(interval);
}

// Years count from 0, so a horizon of 20 makes year 19 the first terminal one, and a horizon of 1
// makes year 0 terminal.
bool terminalYear(uint64_t year, const v1::Params& params) {
  // A horizon of 0 wraps to the largest year: never terminal.
  return year >= static_cast<uint64_t>(params.emission_decay_horizon_years()) - 1;
}

}  // namespace

int64_t EmissionDecayAnchor(const Keeper& keeper, const chain::Context& ctx) {
  return readUnixTime(keeper, ctx, kEmissionDecayAnchorKey);
}

int64_t armEmissionDecayAnchor(const Keeper& keeper, const chain::Context& ctx) {
  int64_t anchor = EmissionDecayAnchor(keeper, ctx);
  // A stored anchor wins, so changing the ramp start later does not shift years already counted.
  if (anchor != 0) return anchor;
  anchor = EmissionRampStartUnix(keeper, ctx);
  if (anchor == 0) anchor = ctx.blockTimeUnix();
  writeUnixTime(keeper, ctx, kEmissionDecayAnchorKey, anchor);
  return anchor;
}

Result<std::optional<v1::EmissionYearState>> getEmissionYearState(const Keeper& keeper,
                                                                  const chain::Context& ctx) {
  auto raw = keeper.store(ctx).get(singletonKey(kEmissionYearStateKey));
  if (!raw) return std::optional<v1::EmissionYearState>();
  v1::EmissionYearState state;
  if (auto r = decodeRecord(*raw, state); !r) {
    return fail(wrap(r.error(), "decay: unmarshal year state"));
  }
  return std::optional<v1::EmissionYearState>(std::move(state));
}

Result<void> setEmissionYearState(const Keeper& keeper, const chain::Context& ctx,
                                  uint64_t yearIndex, const EmissionAmounts& budgets) {
  v1::EmissionYearState state;
  state.set_year_index(yearIndex);
  state.set_storage_budget(budgets.storage.toString());
  state.set_validator_budget(budgets.validator.toString());
  state.set_foundation_budget(budgets.foundation.toString());
  state.set_retrieval_budget(budgets.retrieval.toString());
  auto raw = encodeStored(state);
  if (!raw) return fail(wrap(raw.error(), "decay: marshal year state"));
  keeper.store(ctx).set(singletonKey(kEmissionYearStateKey), *raw);
  return {};
}

Result<EmissionYear> refreshEmissionYearState(const Keeper& keeper, const chain::Context& ctx,
                                              const v1::Params& params,
                                              const v1::RewardPools& pools) {
  const int64_t anchor = armEmissionDecayAnchor(keeper, ctx);
  const uint64_t year =
      yearIndexAt(anchor, ctx.blockTimeUnix(), params.emission_decay_interval_seconds());
  auto stored = getEmissionYearState(keeper, ctx);
  if (!stored) return fail(stored.error());
  // The test is equality, not order: a changed interval can move the index either way, and any
  // difference books afresh.
  if (*stored && (*stored)->year_index() == year) {
    const v1::EmissionYearState& s = **stored;
    return EmissionYear{
        year,
        {amountOf(s.storage_budget()).value(), amountOf(s.validator_budget()).value(),
         amountOf(s.foundation_budget()).value(), amountOf(s.retrieval_budget()).value()}};
  }
  const bool terminal = terminalYear(year, params);
  auto budget = [terminal](const std::string& remaining) {
    const math::Int pool = amountOf(remaining).value();
    // A pool of 40 books 10, or all 40 in a terminal year; division rounds down and the remainder
    // stays in the pool.
    return terminal ? pool : pool / 4;
  };
  EmissionYear booked{
      year,
      {budget(pools.storage_pool_remaining()), budget(pools.validator_pool_remaining()),
       budget(pools.foundation_pool_remaining()), budget(pools.retrieval_pool_remaining())}};
  // Storing the budgets keeps them fixed for the year even as payouts shrink the pools.
  if (auto r = setEmissionYearState(keeper, ctx, year, booked.budgets); !r) return fail(r.error());
  return booked;
}

math::Int emissionPerBlock(const math::Int& budget, const v1::Params& params) {
  if (!budget.isPositive()) return math::Int();
  const uint64_t target = TargetBlockTimeOrDefault(params);
  // Guards the division below, which takes a year of seconds for an interval under 1, whereas
  // yearIndexAt stays at year 0 for it.
  const int64_t interval = params.emission_decay_interval_seconds() < 1
                               ? kDefaultDecayIntervalSeconds
                               : params.emission_decay_interval_seconds();
  // Multiplying before dividing keeps precision: 5,000,000 * 5 / 31,536,000 still rounds down to
  // 0, so tiny budgets emit nothing.
  const math::Int perBlock = budget * target / interval;
  const math::Int maximum =
      ScaleRewardPerBlockAtTarget(kvlWei(kMaxEmissionKvlPerBlock), target).value();
  return math::min(perBlock, maximum);
}

Result<EmissionAmounts> emissionCeilings(const Keeper& keeper, const chain::Context& ctx,
                                         const v1::Params& params, const v1::RewardPools& pools) {
  // Returns before the refresh, so neither the anchor nor a year state is written while the decay
  // is off.
  if (!params.emission_decay_enabled()) return EmissionAmounts{};
  auto year = refreshEmissionYearState(keeper, ctx, params, pools);
  if (!year) return fail(year.error());
  const EmissionAmounts& b = year->budgets;
  return EmissionAmounts{emissionPerBlock(b.storage, params), emissionPerBlock(b.validator, params),
                         emissionPerBlock(b.foundation, params),
                         emissionPerBlock(b.retrieval, params)};
}

bool emissionTerminalYear(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Params& params) {
  const int64_t anchor = EmissionDecayAnchor(keeper, ctx);
  // Reads without arming. Taken as a time, 0 would mean 1970, and with yearly intervals a
  // present-day block would already lie past a 20-year horizon.
  if (anchor == 0) return false;
  return terminalYear(
      yearIndexAt(anchor, ctx.blockTimeUnix(), params.emission_decay_interval_seconds()), params);
}

}  // namespace korvel::storage
