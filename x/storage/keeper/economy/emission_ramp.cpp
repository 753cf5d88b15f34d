/*
 * Scales the per-block ceilings by how much the network stores and how long the emission has run.
 * A daily sample of stored bytes feeds a window minimum, which picks one of five capacity tiers.
 * The storage reward takes the lower of that tier's rate and a linear time ramp, held up by a
 * floor; the retrieval reward follows the tier alone. The terminal emission year lifts all of this
 * and pays the full ceiling. Samples, the stored total and the ramp start share the keeper's
 * store, and some of the lookups write them on first use.
 */
#include "x/storage/keeper/economy/emission_ramp.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "chain/store.h"
#include "util/endian.h"
#include "util/saturating.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/core/receipts.h"
#include "x/storage/keeper/economy/emission_decay.h"
#include "x/storage/keeper/economy/stored_values.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/fees.h"

namespace korvel::storage {
namespace {

__extension__ using Uint128 = unsigned __int128;

constexpr uint32_t kDefaultWindowDays = 30;
constexpr uint32_t kTierStepBps = 2000;

uint64_t windowDays(const v1::Params& params) {
  return params.emission_window_days() == 0 ? kDefaultWindowDays : params.emission_window_days();
}

// The clamp keeps the floor at or below the full rate; otherwise the unsigned subtraction in
// emissionFactorBps would wrap.
uint32_t floorBps(const v1::Params& params) {
  return std::min(params.emission_floor_bps(), kBpsDenominator);
}

math::Int scaled(const math::Int& amount, uint32_t bps) { return amount * bps / kBpsDenominator; }

}  // namespace

uint64_t dayNumber(int64_t unixSeconds) {
  return static_cast<uint64_t>(unixSeconds / kSecondsPerDay);
}

Result<void> RecordNetworkCapacityDay(const Keeper& keeper, const chain::Context& ctx) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  if (!params->emission_ramp_enabled()) return {};
  const uint64_t today = dayNumber(ctx.blockTimeUnix());
  chain::KVStore& store = keeper.store(ctx);
  // The first call of a day takes the sample; later calls that day leave it alone and skip the
  // pruning too.
  if (store.has(networkCapacityDayKey(today))) return {};
  store.set(networkCapacityDayKey(today), be64(networkStoredBytes(keeper, ctx, *params)));
  const uint64_t w = windowDays(*params);
  // With today = 100 and a window of 30 the cutoff is 70, the first day NetworkCapacityWindowMin
  // reads. Early days clamp to 0 rather than wrap.
  const uint64_t cutoff = w < today ? today - w : 0;
  std::vector<Bytes> stale;
  const uint8_t prefix[] = {kNetworkCapacityDayPrefix};
  for (auto it = store.iterator(prefix, networkCapacityDayKey(cutoff)); it->valid(); it->next()) {
    // One prefix byte and an 8-byte day make 9; keys of another length are left alone.
    if (it->key().size() == 9) stale.emplace_back(it->key().begin(), it->key().end());
  }
  // Removal waits until the scan has ended, so the store does not change under an open iterator.
  for (const auto& key : stale) store.remove(key);
  return {};
}

uint64_t networkStoredBytes(const Keeper& keeper, const chain::Context& ctx,
                            const v1::Params& params) {
  // The kept total avoids a walk over the miners. When it is absent, the sum is rebuilt and
  // stored, so this lookup can write.
  if (auto total = keeper.aggregate(ctx, kNetworkStoredWeightKey)) return *total;
  uint64_t sum = 0;
  keeper.IterateMiners(ctx, [&](const v1::Miner& miner) {
    const uint64_t w = networkMinerWeight(miner, params);
    // Saturates at the largest uint64 instead of wrapping to a small total, which would lower the
    // tier.
    sum = w > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max()
                                                         : sum + w;
    return false;
  });
  keeper.setAggregate(ctx, kNetworkStoredWeightKey, sum);
  return sum;
}

uint64_t NetworkCapacityWindowMin(const Keeper& keeper, const chain::Context& ctx) {
  auto params = keeper.GetParams(ctx);
  if (!params) return 0;
  const uint64_t w = windowDays(*params);
  const uint64_t today = dayNumber(ctx.blockTimeUnix());
  const uint64_t first = w < today ? today - w : 0;
  std::optional<uint64_t> least;
  const chain::KVStore& store = keeper.store(ctx);
  for (uint64_t day = first; day <= today; ++day) {
    auto raw = store.get(networkCapacityDayKey(day));
    // A missing or malformed day is skipped, not counted as zero: samples of 500, none and 300
    // give 300. Only a window with no usable sample gives 0.
    if (!raw || raw->size() != 8) continue;
    const uint64_t v = loadBE64(raw->data());
    if (!least || v < *least) least = v;
  }
  return least.value_or(0);
}

// With fullBytes 100, a minimum of 1 is tier 1, 25 is tier 2, 75 is tier 4 and 100 or more is tier
// 5. The product is taken in 128 bits because four times the minimum can exceed 64.
uint32_t capacityTier(uint64_t windowMin, uint64_t fullBytes) {
  if (fullBytes == 0 || windowMin == 0) return 0;
  const Uint128 q = (static_cast<Uint128>(windowMin) * 4) / fullBytes;
  return q >= 4 ? 5 : static_cast<uint32_t>(q) + 1;
}

uint32_t capacityTierBps(const Keeper& keeper, const chain::Context& ctx,
                         const v1::Params& params) {
  const uint32_t floor = floorBps(params);
  // A full size of 0 switches the capacity limit off here, giving the full rate, while
  // retrievalTierBps answers 0 for the same setting.
  if (params.emission_full_bytes() == 0) return kBpsDenominator;
  const uint32_t rate =
      capacityTier(NetworkCapacityWindowMin(keeper, ctx), params.emission_full_bytes()) *
      kTierStepBps;
  return std::min(std::max(rate, floor), kBpsDenominator);
}

uint32_t retrievalTierBps(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Params& params) {
  if (emissionTerminalYear(keeper, ctx, params)) return kBpsDenominator;
  if (params.emission_full_bytes() == 0) return 0;
  return capacityTier(NetworkCapacityWindowMin(keeper, ctx), params.emission_full_bytes()) *
         kTierStepBps;
}

int64_t EmissionRampStartUnix(const Keeper& keeper, const chain::Context& ctx) {
  auto params = keeper.GetParams(ctx);
  if (!params) return 0;
  // The governed parameter takes precedence over the stored start and is not copied into the
  // store.
  if (params->emission_ramp_start_unix() != 0) return params->emission_ramp_start_unix();
  return readUnixTime(keeper, ctx, kEmissionRampStartKey);
}

int64_t emissionStartUnix(const Keeper& keeper, const chain::Context& ctx) {
  int64_t start = EmissionRampStartUnix(keeper, ctx);
  // The first call without a start records this block's time; later calls then read that same
  // value, so the ramp does not restart.
  if (start != 0) return start;
  start = ctx.blockTimeUnix();
  writeUnixTime(keeper, ctx, kEmissionRampStartKey, start);
  return start;
}

uint32_t emissionFactorBps(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                           const v1::Params& params) {
  if (emissionTerminalYear(keeper, ctx, params)) return kBpsDenominator;
  const uint32_t floor = floorBps(params);
  uint32_t timeRate = kBpsDenominator;
  const uint64_t rampSeconds = params.emission_ramp_seconds();
  // A ramp of 0 seconds leaves the time rate full and does not record a start.
  if (rampSeconds != 0) {
    const int64_t start = params.emission_ramp_start_unix() != 0 ? params.emission_ramp_start_unix()
                                                                 : emissionStartUnix(keeper, ctx);
    // The start is governed and may lie anywhere in int64: the span is taken unsigned.
    const uint64_t elapsed = secondsPast(start, now);
    if (elapsed < rampSeconds) {
      // With a floor of 1000, 50 of 100 seconds elapsed adds 9000 * 50 / 100 = 4500, giving 5500.
      // The wide type keeps the product from overflowing.
      const Uint128 rise = static_cast<Uint128>(elapsed) * (kBpsDenominator - floor) / rampSeconds;
      timeRate = floor + static_cast<uint32_t>(rise);
    }
  }
  const uint32_t capacityRate = capacityTierBps(keeper, ctx, params);
  // The slower of the two holds the reward back: a capacity rate of 4000 and a time rate of 5500
  // give 4000.
  return std::min(std::max(std::min(capacityRate, timeRate), floor), kBpsDenominator);
}

math::Int EffectiveStorageRewardPerBlock(const Keeper& keeper, const chain::Context& ctx,
                                         const v1::Params& params, const math::Int& ceiling) {
  if (!ceiling.isPositive()) return math::Int();
  // The terminal year is tested first, so the ceiling is paid whole and no ramp start gets
  // recorded.
  if (emissionTerminalYear(keeper, ctx, params) || !params.emission_ramp_enabled()) return ceiling;
  const uint32_t factor = emissionFactorBps(keeper, ctx, ctx.blockTimeUnix(), params);
  return factor < kBpsDenominator ? scaled(ceiling, factor) : ceiling;
}

math::Int EffectiveRetrievalRewardPerBlock(const Keeper& keeper, const chain::Context& ctx,
                                           const v1::Params& params, const math::Int& ceiling) {
  if (!ceiling.isPositive()) return math::Int();
  if (emissionTerminalYear(keeper, ctx, params) || !params.emission_ramp_enabled()) return ceiling;
  const uint32_t rate = retrievalTierBps(keeper, ctx, params);
  // No floor applies here, so retrieval pays nothing until there is a nonzero capacity sample,
  // whereas storage still gets its floor.
  if (rate == 0) return math::Int();
  return rate < kBpsDenominator ? scaled(ceiling, rate) : ceiling;
}

}  // namespace korvel::storage
