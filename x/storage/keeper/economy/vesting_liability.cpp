/*
 * Keeps a running total of mining rewards still owed, beside a marker key that says the total has
 * been built. While the marker is absent, adjustments are dropped and EnsureVestingLiability runs
 * the rebuild, which sums the buckets, files the settled ones for pruning, stores the sum and sets
 * the marker. From then on reads come from the stored counter and changes reach it as deltas.
 */
#include "x/storage/keeper/economy/vesting_liability.h"

#include <utility>
#include <vector>

#include "chain/store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/stored_values.h"
#include "x/storage/keeper/economy/vesting_buckets.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

Result<math::Int> unclaimedVesting(const Keeper& keeper, const chain::Context& ctx) {
  math::Int total;
  const uint8_t prefix[] = {kMiningRewardBucketPrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    if (it->key().size() == 1) continue;  // the receipt sequence
    v1::MiningRewardBucket bucket;
    if (!decodeRecord(it->value(), bucket)) continue;
    const math::Int open = amountOf(bucket.total()).value() - amountOf(bucket.released()).value();
    // An over-released bucket must not reduce what other buckets are owed: 600/200 and 10/20 give
    // 400, not 390.
    if (open.isPositive()) total += open;
  }
  return total;
}

math::Int GetVestingLiability(const Keeper& keeper, const chain::Context& ctx) {
  return readDecimalAmount(keeper, ctx, kVestingLiabilityKey);
}

void setVestingLiability(const Keeper& keeper, const chain::Context& ctx, const math::Int& amount) {
  writeDecimalAmount(keeper, ctx, kVestingLiabilityKey, amount);
}

Result<void> adjustVestingLiability(const Keeper& keeper, const chain::Context& ctx,
                                    const math::Int& delta) {
  if (delta.isZero()) return {};
  if (!keeper.store(ctx).has(singletonKey(kVestingLiabilityBuiltKey))) return {};
  setVestingLiability(keeper, ctx, GetVestingLiability(keeper, ctx) + delta);
  return {};
}

Result<math::Int> EnsureVestingLiability(const Keeper& keeper, const chain::Context& ctx) {
  if (keeper.store(ctx).has(singletonKey(kVestingLiabilityBuiltKey))) {
    return GetVestingLiability(keeper, ctx);
  }
  return RebuildVestingLiability(keeper, ctx);
}

Result<math::Int> RebuildVestingLiability(const Keeper& keeper, const chain::Context& ctx) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  auto total = unclaimedVesting(keeper, ctx);
  if (!total) return fail(total.error());
  // Settled buckets are gathered during the scan and filed afterwards, so the store is not written
  // while the iterator is open.
  std::vector<BucketKeyParts> settled;
  const uint8_t prefix[] = {kMiningRewardBucketPrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    auto parts = parseBucketKey(it->key());
    // This also passes over the one-byte receipt sequence key, which has no miner or day to parse.
    if (!parts) continue;
    v1::MiningRewardBucket bucket;
    if (!decodeRecord(it->value(), bucket) || !bucketSettled(bucket)) continue;
    settled.push_back(std::move(*parts));
  }
  for (const auto& b : settled) {
    indexVestingPrune(keeper, ctx, b.miner, b.day, params->mining_reward_vesting_days());
  }
  setVestingLiability(keeper, ctx, *total);
  // Both error returns come before the first write, so a failed rebuild leaves the marker unset
  // and the next EnsureVestingLiability tries again.
  keeper.store(ctx).set(singletonKey(kVestingLiabilityBuiltKey), Bytes{0x01});
  ctx.events().emit("korvel.storage.vesting_liability_built",
                    {{"unclaimed_wei", total->toString()},
                     {"settled_buckets_indexed", std::to_string(settled.size())}});
  return *total;
}

}  // namespace korvel::storage
