/*
 * Books miners' fees on an intent as tranches and pays them into vesting as their windows pass.
 * deferMinerFee raises the pending counters, adds the tranche and files the deal under a deadline
 * key. releaseDeferredMinerFees takes the due keys, asks dealReleaseGate what a share may have
 * now, moves that amount with movePendingReleaseToVesting and files the deal again while something
 * remains. The pool counter, the miners' counters and the released fields of tranche and share
 * describe the same money, so they have to change together.
 */
#include "x/storage/keeper/payments/deal_release.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/errors.h"
#include "util/saturating.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/intent_expiry.h"
#include "x/storage/keeper/economy/vesting.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/formulas.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {

namespace {

// Stands in for an interval of zero or less; with a window of zero a deal filed again would be due
// at once.
constexpr int64_t kDefaultReleaseWindow = 60;
// A limit of 0 in the params means this default, neither "no releases" nor "no limit".
constexpr uint32_t kDefaultReleasesPerEpoch = 128;

}  // namespace

Result<int64_t> dealReleaseEpochSeconds(const Keeper& keeper, const chain::Context& ctx) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  return params->epoch_interval_seconds() > 0 ? params->epoch_interval_seconds()
                                              : kDefaultReleaseWindow;
}

// Floored at zero: 100 booked with 40 released leaves 60, and 100 with 120 released leaves 0, not
// -20.
math::Int trancheRemaining(const v1::DealReleaseTranche& tranche) {
  const math::Int rest = amountIn(tranche.total()) - amountIn(tranche.released());
  return rest.isPositive() ? rest : math::Int();
}

// Each tranche is floored before it is added, so an over-released one cannot hide what another
// still owes: 60 left and 10 too many give 60, not 50.
math::Int deferredMinerFeeRemaining(const v1::Intent& intent) {
  math::Int sum;
  for (const auto& tranche : intent.release_tranches()) sum += trancheRemaining(tranche);
  return sum;
}

Result<math::Int> deferMinerFee(const Keeper& keeper, const chain::Context& ctx, v1::Intent& intent,
                                int64_t start, int64_t end,
                                const std::map<std::string, math::Int>& shares) {
  // Sums the same positive amounts that become shares below, so the tranche total equals the sum
  // of its shares; settlement later fails when the two differ.
  math::Int total;
  for (const auto& [miner, amount] : shares) {
    if (amount.isPositive()) total += amount;
  }
  // Returns before anything is written: no tranche, no counter change, no queue entry.
  if (!total.isPositive()) return math::Int();
  if (end <= start) {
    auto window = dealReleaseEpochSeconds(keeper, ctx);
    if (!window) return fail(window.error());
    end = saturatingAdd(start, *window);
  }
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  // The pool counter takes the whole total at once, while the miners' counters rise share by share
  // in the loop below.
  const math::Int pending = amountIn(pools->pending_miner_release()) + total;
  pools->set_pending_miner_release(pending.toString());
  if (auto w = keeper.SetRewardPools(ctx, *pools); !w) return fail(w.error());

  v1::DealReleaseTranche tranche;
  tranche.set_start_unix(start);
  tranche.set_end_unix(end);
  tranche.set_total(total.toString());
  tranche.set_released("0");
  // The map's order is the byte order of the address texts.
  for (const auto& [miner, amount] : shares) {
    if (!amount.isPositive()) continue;
    // Succeeds without effect for a miner that has no record; the share is still booked and still
    // counts in the pool's pending release.
    if (auto r = adjustMinerPendingRelease(keeper, ctx, miner, amount); !r) return fail(r.error());
    auto* share = tranche.add_shares();
    share->set_miner_address(miner);
    share->set_share(amount.toString());
    share->set_released("0");
  }
  *intent.add_release_tranches() = std::move(tranche);

  auto window = dealReleaseEpochSeconds(keeper, ctx);
  if (!window) return fail(window.error());
  // The sum saturates, because a wrapped one would be negative and the deal would look due at
  // once.
  keeper.store(ctx).set(minerFeeReleaseKey(saturatingAdd(start, *window), intent.intent_id()),
                        Bytes{0x01});
  ctx.events().emit("korvel.storage.miner_fee_deferred",
                    {{"intent_id", intent.intent_id()},
                     {"amount_wei", total.toString()},
                     {"window_start_unix", std::to_string(start)},
                     {"window_end_unix", std::to_string(end)},
                     {"pending_miner_release_wei", pending.toString()}});
  return total;
}

// Due deals beyond the limit keep their queue entries and are taken by a later call. The result is
// the sum over all deals handled.
Result<math::Int> releaseDeferredMinerFees(const Keeper& keeper, const chain::Context& ctx,
                                           int64_t now) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const uint32_t limit = params->max_deal_releases_per_epoch() > 0
                             ? params->max_deal_releases_per_epoch()
                             : kDefaultReleasesPerEpoch;
  auto window = dealReleaseEpochSeconds(keeper, ctx);
  if (!window) return fail(window.error());

  math::Int released;
  for (const auto& entry :
       dueDeadlineEntries(keeper, ctx, kMinerFeeReleasePrefix, now, static_cast<int64_t>(limit))) {
    // Removed before any check, so each way out of this pass leaves the deal unqueued unless the
    // end of the loop files it again.
    keeper.store(ctx).remove(entry.key);
    auto intent = keeper.GetIntent(ctx, entry.intentID);
    if (!intent || intent->status() != kIntentFinalized ||
        !deferredMinerFeeRemaining(*intent).isPositive()) {
      continue;
    }
    bool changed = false;
    const int tranches = intent->release_tranches_size();
    // The queue entry names only the deal, so all its tranches are tried, whichever of them it was
    // filed for.
    for (int t = 0; t < tranches; ++t) {
      v1::DealReleaseTranche& tranche = *intent->mutable_release_tranches(t);
      if (!trancheRemaining(tranche).isPositive()) continue;
      const ReleaseWindow w = DealReleaseWindowIndex(tranche, now, *window);
      // A tranche skipped here keeps its remainder, which is enough to get the deal filed again
      // below.
      if (!w.ok) continue;
      for (auto& share : *tranche.mutable_shares()) {
        const ReleaseDue due =
            dealReleaseGate(keeper, ctx, *intent, tranche, share, w.index, w.count, now);
        // A share held back loses nothing: its target is cumulative, so a later window also pays
        // what was missed.
        if (!due.amount.isPositive()) continue;
        if (auto r = movePendingReleaseToVesting(keeper, ctx, share.miner_address(), due.amount);
            !r) {
          return fail(r.error());
        }
        // Share and tranche advance by the same amount. The share's figure sets its next due
        // amount; the tranche's figure caps the shares after it in this loop and decides whether
        // the deal is filed again.
        share.set_released((amountIn(share.released()) + due.amount).toString());
        tranche.set_released((amountIn(tranche.released()) + due.amount).toString());
        released += due.amount;
        changed = true;
        ctx.events().emit("korvel.storage.miner_fee_released",
                          {{"intent_id", intent->intent_id()},
                           {"miner", share.miner_address()},
                           {"amount_wei", due.amount.toString()},
                           {"tranche", fmt::format("{}/{}", t + 1, tranches)},
                           {"window", fmt::format("{}/{}", w.index + 1, w.count)}});
      }
    }
    // Without this write the counters would have moved while the stored tranches still showed the
    // amount as unreleased, and the next pass would pay it again.
    if (changed) {
      if (auto s = keeper.SetIntent(ctx, *intent); !s) return fail(s.error());
    }
    // Counted from now, not from the old deadline: after a late close the skipped windows need no
    // passes of their own, as the next target includes them.
    if (deferredMinerFeeRemaining(*intent).isPositive()) {
      keeper.store(ctx).set(minerFeeReleaseKey(saturatingAdd(now, *window), intent->intent_id()),
                            Bytes{0x01});
    }
  }
  return released;
}

// Only reads; the caller moves the amount. The deal is checked first, then the miner, then the
// amount, and the first check that fails gives the reason.
ReleaseDue dealReleaseGate(const Keeper& keeper, const chain::Context& ctx,
                           const v1::Intent& intent, const v1::DealReleaseTranche& tranche,
                           const v1::DealReleaseShare& share, int64_t windowIndex,
                           int64_t windowCount, int64_t now) {
  // A deal whose billing period has ended still releases a tranche that ended with it.
  const bool endedWithBilling =
      intent.status() == kIntentFinalized && intent.storage_status() == kStorageExpired &&
      intent.expires_at_unix() > 0 && now >= intent.expires_at_unix() && now >= tranche.end_unix();
  if (!keeper.intentForRewards(ctx, intent.intent_id()).counts && !endedWithBilling) {
    return {math::Int(), "deal_not_active"};
  }
  auto miner = keeper.GetMiner(ctx, share.miner_address());
  if (!miner) return {math::Int(), "miner_not_found"};
  if (miner->status() == kMinerDegraded) return {math::Int(), "miner_degraded"};
  // Checked apart from the status, so a single current failure holds back a miner that is not
  // degraded.
  if (miner->consecutive_failures() != 0) return {math::Int(), "miner_failing"};
  // The target is what should be released in total by this window. A share of 90 over three
  // windows has a target of 60 in the second; with 30 already released, 30 is due.
  const math::Int target = DealReleaseTarget(amountOf(share.share()), windowIndex, windowCount);
  math::Int due = target - amountIn(share.released());
  if (!due.isPositive()) return {math::Int(), "nothing_due"};
  // Keeps the shares together within the tranche's total: with 30 due but 20 left in the tranche,
  // 20 is released.
  due = math::min(due, trancheRemaining(tranche));
  if (!due.isPositive()) return {math::Int(), "tranche_settled"};
  return {due, "ok"};
}

Result<void> movePendingReleaseToVesting(const Keeper& keeper, const chain::Context& ctx,
                                         std::string_view miner, const math::Int& amount) {
  if (!amount.isPositive()) return {};
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  const math::Int pending = amountIn(pools->pending_miner_release());
  // Checked before the first write, so a shortfall changes neither the counters nor the vesting.
  if (pending < amount) {
    return fail(chain::wrapf(ErrSolvencyMismatch, "pending_miner_release {} cannot release {}",
                             pending.toString(), amount.toString()));
  }
  pools->set_pending_miner_release((pending - amount).toString());
  if (auto w = keeper.SetRewardPools(ctx, *pools); !w) return w;
  if (auto r = adjustMinerPendingRelease(keeper, ctx, miner, -amount); !r) return r;
  return accrueMiningReward(keeper, ctx, miner, amount);
}

Result<void> adjustMinerPendingRelease(const Keeper& keeper, const chain::Context& ctx,
                                       std::string_view miner, const math::Int& change) {
  if (change.isZero()) return {};
  auto record = keeper.GetMiner(ctx, miner);
  // A missing record counts as success, which lets settlement walk over shares whose miner has no
  // record.
  if (!record) return {};
  const math::Int before = amountIn(record->pending_miner_release());
  math::Int after = before + change;
  // With 4 pending, a change of -10 gives -6, which is logged and stored as 0; the call still
  // succeeds.
  if (after.isNegative()) {
    keeper.Logger(ctx).Error("miner pending release underflow; clamping to zero", "miner",
                             std::string(miner), "pending_before_wei", before.toString(),
                             "delta_wei", change.toString());
    after = math::Int();
  }
  record->set_pending_miner_release(after.toString());
  return keeper.SetMiner(ctx, *record);
}

}  // namespace korvel::storage
