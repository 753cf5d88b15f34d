/*
 * Keeps a queue of permanent deals, keyed by the time their next window is due, and pays those
 * windows from the pooled fund. Arming a deal writes its first key; the sweep takes a due key out,
 * pays window after window until the schedule has passed the present or the cap is reached, and
 * files the deal again at the next due time. Each payment is booked as a release tranche on the
 * intent, after which the fund and fee pool figures and the intent are stored. An error ends the
 * sweep at once, and undoing the writes made before it is left to the caller.
 */
#include "x/storage/keeper/payments/permanent_fund.h"

#include "util/saturating.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/intent_expiry.h"
#include "x/storage/keeper/payments/deal_release.h"
#include "x/storage/keeper/payments/fee_split.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/fees.h"

namespace korvel::storage {

namespace {

// Stands in when the parameter is 0, so an unset limit means 512 and neither none nor unlimited.
constexpr uint32_t kDefaultSubsidiesPerBlock = 512;

// The policy's duration (none counts as 0) and no expiry; the policy's permanent flag is not
// what decides.
bool isPermanent(const v1::Intent& intent) {
  const int64_t duration = intent.has_policy() ? intent.policy().duration_seconds() : 0;
  return duration == 0 && intent.expires_at_unix() == 0;
}

}  // namespace

// The key carries both the due time and the deal, and the 0x01 value is only a marker. Arming a
// deal twice with the same time therefore leaves one entry, while a different time adds another.
void ArmPermanentSubsidy(const Keeper& keeper, const chain::Context& ctx, const v1::Intent& intent,
                         int64_t time) {
  if (!isPermanent(intent)) return;
  keeper.store(ctx).set(
      permanentSubsidyKey(saturatingAdd(time, kPermanentDurationSeconds), intent.intent_id()),
      Bytes{0x01});
}

Result<void> SweepPermanentSubsidies(const Keeper& keeper, const chain::Context& ctx, int64_t now) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const int64_t window = params->permanent_subsidy_window_seconds();
  // A window of zero or less switches the subsidy off before the queue is read. Filed deals stay
  // there and come due again once the window is positive.
  if (window <= 0) return {};
  const uint32_t limit = params->max_permanent_subsidies_per_block() > 0
                             ? params->max_permanent_subsidies_per_block()
                             : kDefaultSubsidiesPerBlock;
  for (const auto& entry :
       dueDeadlineEntries(keeper, ctx, kPermanentSubsidyPrefix, now, static_cast<int64_t>(limit))) {
    // Removed before the deal is checked, so one that is gone, no longer finalized or no longer
    // permanent drops out for good. Only the set() at the end of the loop body files it again.
    keeper.store(ctx).remove(entry.key);
    auto intent = keeper.GetIntent(ctx, entry.intentID);
    if (!intent || intent->status() != kIntentFinalized || !isPermanent(*intent)) continue;
    // Windows count from the filed deadline, not from the time of the sweep, so a late sweep does
    // not shift the schedule. A deadline outside 1 to now falls back to now.
    int64_t due = entry.deadline > 0 && entry.deadline <= now ? entry.deadline : now;
    int paid = 0;
    while (due <= now) {
      if (paid == kMaxSubsidyWindowsPerSweep) {
        // The + 1 counts the window that starts at due itself. With due seven windows behind now,
        // 7 + 1 = 8 are skipped and due lands one window past now, so the next sweep does not meet
        // the same backlog.
        const int64_t skipped = (now - due) / window + 1;
        ctx.events().emit("korvel.storage.permanent_subsidy_catchup_capped",
                          {{"intent_id", intent->intent_id()},
                           {"windows_paid", std::to_string(kMaxSubsidyWindowsPerSweep)},
                           {"windows_skipped", std::to_string(skipped)}});
        due += skipped * window;
        break;
      }
      if (auto r = payPermanentSubsidyWindow(keeper, ctx, *intent, due, window, *params); !r) {
        return r;
      }
      // A governed window near the int64 limit ends the schedule there instead of wrapping
      // into the past.
      due = saturatingAdd(due, window);
      ++paid;
    }
    // Reached also when the fund paid little or nothing: the deal keeps its place in the schedule,
    // and the shortfall is not carried into the next window.
    keeper.store(ctx).set(permanentSubsidyKey(due, intent->intent_id()), Bytes{0x01});
  }
  return {};
}

Result<void> payPermanentSubsidyWindow(const Keeper& keeper, const chain::Context& ctx,
                                       v1::Intent& intent, int64_t start, int64_t length,
                                       const v1::Params& params) {
  // The gross fee serves as the base for the split and as a figure in the event. The fund is
  // charged for the miners' share alone.
  const math::Int gross = RequiredFee(params, intent.file_size(), length);
  const math::Int minersShare =
      splitFeeShares(gross, params.foundation_share_bps(), params.validator_share_bps(),
                     params.retrieval_share_bps())
          .miners;
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  // The fund's balance caps the payment: with a share of 100 and 7 in the fund, 7 is paid and 93
  // reported as shortfall.
  const math::Int pay = math::min(minersShare, amountIn(pools->permanent_fund_remaining()));
  const int64_t end = saturatingAdd(start, length);
  // Covers an empty fund and a share of zero. The first is reported as short, the second as paid
  // with an amount of 0, because nothing was missing.
  if (!pay.isPositive()) {
    emitPermanentSubsidy(ctx, intent, start, end, gross, minersShare, math::Int());
    return {};
  }
  auto shares = minerShares(keeper, ctx, intent.intent_id(), pay);
  if (!shares) return fail(shares.error());
  // With nobody to share among, the fund is left untouched and the whole share is reported as
  // shortfall, even if the fund could have paid it.
  if (!shares->shared) {
    emitPermanentSubsidy(ctx, intent, start, end, gross, minersShare, math::Int());
    return {};
  }
  if (auto d = deferMinerFee(keeper, ctx, intent, start, end, shares->shares); !d) {
    return fail(d.error());
  }
  // Read afresh because deferMinerFee raises the pending miner release in the same record; writing
  // back the earlier copy would undo that.
  auto after = keeper.GetRewardPools(ctx);
  if (!after) return fail(after.error());
  // The full payment leaves the fund, including the part whose receipts name no valid account. If
  // 100 is split evenly and one of two addresses is invalid, the fund loses 100, the pending
  // release gains 50 and the fee pool gains 50.
  after->set_permanent_fund_remaining(
      (amountIn(after->permanent_fund_remaining()) - pay).toString());
  after->set_storage_fee_pool((amountIn(after->storage_fee_pool()) + shares->invalid).toString());
  if (auto w = keeper.SetRewardPools(ctx, *after); !w) return w;
  if (auto w = keeper.SetIntent(ctx, intent); !w) return w;
  emitPermanentSubsidy(ctx, intent, start, end, gross, minersShare, pay);
  return {};
}

void emitPermanentSubsidy(const chain::Context& ctx, const v1::Intent& intent, int64_t start,
                          int64_t end, const math::Int& gross, const math::Int& minersShare,
                          const math::Int& paid) {
  // Never negative here, since the callers pass either zero or an amount already capped at the
  // miners' share. Any positive remainder selects the short event and an error log.
  const math::Int shortfall = minersShare - paid;
  const bool shortWindow = shortfall.isPositive();
  if (shortWindow) {
    ctx.logger().Error("permanent fund could not cover a subsidy window", "intent_id",
                       intent.intent_id(), "shortfall_wei", shortfall.toString());
  }
  ctx.events().emit(shortWindow ? "korvel.storage.permanent_subsidy_short"
                                : "korvel.storage.permanent_subsidy_paid",
                    {{"intent_id", intent.intent_id()},
                     {"user", intent.user()},
                     {"window_start_unix", std::to_string(start)},
                     {"window_end_unix", std::to_string(end)},
                     {"gross_wei", gross.toString()},
                     {"miner_share_wei", minersShare.toString()},
                     {"from_permanent_fund_wei", paid.toString()},
                     {"paid_wei", paid.toString()},
                     {"shortfall_wei", shortfall.toString()}});
}

}  // namespace korvel::storage
