/*
 * Keeps mining rewards in one bucket per miner and day, and releases them as they vest.
 * accrueMiningReward adds to today's bucket, vestedForBucket computes from a bucket's day how much
 * is due, and both the view and the claim walk the buckets with that same formula. A claim marks
 * buckets as released, queues settled ones for pruning and lowers the liability that accrual
 * raised; ClaimMiningRewards then pays the amount out.
 */
#include "x/storage/keeper/economy/vesting.h"

#include <utility>
#include <vector>

#include "chain/store.h"
#include "x/storage/keeper/core/signer.h"
#include "x/storage/keeper/economy/emission_ramp.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/economy/vesting_buckets.h"
#include "x/storage/keeper/economy/vesting_liability.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {


// Walks the miner's buckets oldest first, passing over those that do not decode.
template <class F>
void forEachBucket(const Keeper& keeper, const chain::Context& ctx, std::string_view miner,
                   F&& fn) {
  // The prefix covers one miner and the key ends in the big-endian day, so key order is date
  // order. Skipping an undecodable record keeps one bad bucket from blocking the others.
  for (auto it = chain::prefixIterator(keeper.store(ctx), MiningRewardBucketMinerPrefix(miner));
       it->valid(); it->next()) {
    v1::MiningRewardBucket bucket;
    if (!decodeRecord(it->value(), bucket)) continue;
    fn(it->key(), bucket);
  }
}

}  // namespace

Result<void> accrueMiningReward(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view miner, const math::Int& amount) {
  if (!amount.isPositive()) return {};
  const uint64_t today = dayNumber(ctx.blockTimeUnix());
  const Bytes key = MiningRewardBucketKey(miner, today);
  v1::MiningRewardBucket bucket;
  bucket.set_day(today);
  if (auto raw = keeper.store(ctx).get(key)) {
    // Starting a fresh bucket over an unreadable one would wipe out the day's earlier credits, so
    // this is an error here and not skipped as in the walk above.
    if (auto r = decodeRecord(*raw, bucket); !r) return fail(r.error());
  }
  bucket.set_total((amountIn(bucket.total()) + amount).toString());
  bucket.set_released(amountIn(bucket.released()).toString());
  auto raw = encodeStored(bucket);
  if (!raw) return fail(raw.error());
  keeper.store(ctx).set(key, *raw);
  return adjustVestingLiability(keeper, ctx, amount);
}

math::Int vestedForBucket(const v1::MiningRewardBucket& bucket, uint64_t today,
                          uint32_t vestingDays) {
  const math::Int total = amountIn(bucket.total());
  // The day check also keeps the unsigned subtraction below from wrapping around for a bucket
  // dated in the future.
  if (!total.isPositive() || bucket.day() > today) return math::Int();
  if (vestingDays == 0) return total;
  const uint64_t elapsed = std::min<uint64_t>(vestingDays, today - bucket.day());
  if (elapsed == 0) return math::Int();
  // Multiplying first keeps precision: 1000 over 30 days gives 1000 * 10 / 30 = 333 after ten
  // days. The division rounds down, and the cap on elapsed makes day 30 and later yield exactly
  // 1000.
  return total * elapsed / vestingDays;
}

Result<v1::MiningRewards> MiningRewardsView(const Keeper& keeper, const chain::Context& ctx,
                                            std::string_view miner) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const uint64_t today = dayNumber(ctx.blockTimeUnix());
  v1::MiningRewards view;
  view.set_miner_address(std::string(miner));
  math::Int earned, released, claimable;
  forEachBucket(keeper, ctx, miner, [&](BytesView, v1::MiningRewardBucket& bucket) {
    const math::Int total = amountIn(bucket.total());
    const math::Int done = amountIn(bucket.released());
    earned += total;
    released += done;
    const math::Int vested = vestedForBucket(bucket, today, params->mining_reward_vesting_days());
    // Released can exceed vested when the vesting period was lengthened after a claim; such a
    // bucket adds nothing instead of a negative amount.
    if (vested > done) claimable += vested - done;
    bucket.set_total(total.toString());
    bucket.set_released(done.toString());
    *view.add_buckets() = std::move(bucket);
  });
  view.set_total_earned(earned.toString());
  view.set_total_released(released.toString());
  view.set_claimable(claimable.toString());
  return view;
}

Result<math::Int> claimMiningRewards(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view miner) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const uint32_t vestingDays = params->mining_reward_vesting_days();
  const uint64_t today = dayNumber(ctx.blockTimeUnix());
  math::Int claimed;
  // Changes are gathered first and stored after the walk, so the iterator does not run over a
  // store being written and an encoding failure leaves the buckets as they were.
  std::vector<std::pair<Bytes, Bytes>> writes;
  std::vector<uint64_t> settledDays;
  std::optional<Error> failed;
  forEachBucket(keeper, ctx, miner, [&](BytesView key, v1::MiningRewardBucket& bucket) {
    if (failed) return;
    const math::Int vested = vestedForBucket(bucket, today, vestingDays);
    const math::Int before = amountIn(bucket.released());
    if (vested <= before) return;
    // Released is set to the whole vested amount, not increased by it: with 333 vested and 200
    // released, 133 is claimed and 333 stored.
    bucket.set_released(vested.toString());
    bucket.set_total(amountIn(bucket.total()).toString());
    auto raw = encodeStored(bucket);
    if (!raw) {
      failed = raw.error();
      return;
    }
    writes.emplace_back(Bytes(key.begin(), key.end()), std::move(*raw));
    claimed += vested - before;
    // Checked after released was raised. Later claims skip a settled bucket that gets no new
    // credit, so this claim has to file it for pruning.
    if (bucketSettled(bucket)) settledDays.push_back(bucket.day());
  });
  if (failed) return fail(*failed);
  for (const auto& [key, value] : writes) keeper.store(ctx).set(key, value);
  for (uint64_t day : settledDays) indexVestingPrune(keeper, ctx, miner, day, vestingDays);
  if (auto r = adjustVestingLiability(keeper, ctx, -claimed); !r) return fail(r.error());
  return claimed;
}

Result<v1::MsgClaimMiningRewardsResponse> ClaimMiningRewards(const Keeper& keeper,
                                                             const chain::Context& ctx,
                                                             const v1::MsgClaimMiningRewards& msg) {
  if (msg.signer().empty()) return fail(chain::wrap(ErrInvalidRequest, "signer is required"));
  // The parsed signer is the payment target; the miner record and the buckets are looked up by the
  // message's text.
  auto signer = parseSigner(msg.signer());
  if (!signer) return fail(signer.error());
  if (!keeper.GetMiner(ctx, msg.signer())) return fail(Error::of(ErrMinerNotFound));
  auto claimed = claimMiningRewards(keeper, ctx, msg.signer());
  if (!claimed) return fail(claimed.error());
  if (auto r = payOutInt(keeper, ctx, *signer, *claimed); !r) return fail(r.error());
  // Read after the claim, so the amounts just released no longer count as claimable in the event
  // and the response.
  auto view = MiningRewardsView(keeper, ctx, msg.signer());
  if (!view) return fail(view.error());
  ctx.events().emit("korvel.storage.mining_claim", {{"miner", msg.signer()},
                                                    {"claimed_wei", claimed->toString()},
                                                    {"claimable_wei", view->claimable()}});
  v1::MsgClaimMiningRewardsResponse resp;
  resp.set_miner_address(msg.signer());
  resp.set_claimed(claimed->toString());
  resp.set_claimable(view->claimable());
  return resp;
}

Result<v1::MsgClaimMiningRewardsResponse> ClaimMiningRewardsAs(
    const Keeper& keeper, const chain::Context& ctx, const v1::MsgClaimMiningRewards& msg) {
  return ClaimMiningRewards(keeper, ctx, msg);
}

Result<v1::QueryMiningRewardsResponse> QueryMiningRewards(
    const Keeper& keeper, const chain::Context& ctx, const v1::QueryMiningRewardsRequest& req) {
  if (req.miner_address().empty()) {
    return fail(chain::wrap(ErrInvalidRequest, "miner_address is required"));
  }
  auto view = MiningRewardsView(keeper, ctx, req.miner_address());
  if (!view) return fail(view.error());
  v1::QueryMiningRewardsResponse resp;
  *resp.mutable_rewards() = std::move(*view);
  return resp;
}

}  // namespace korvel::storage
