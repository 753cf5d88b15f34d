/*
 * Turns missed retrieval probes into consequences for a miner. Assigned and missed probes are
 * counted on the miner record as they occur, and JudgeRetrievalWindows later closes each window
 * that is old enough. A closed window with enough samples yields a quality figure and may add to a
 * count of bad windows, which leads to degradation with a stake cut, and then to suspension. The
 * penalty steps change only the miner object passed to them; judgeMinerRetrievalWindow stores it
 * at its end, so any other caller must store it too.
 */
#include "x/storage/keeper/supervision/retrieval_judging.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "x/storage/keeper/core/text_fold.h"
#include "x/storage/keeper/supervision/add_int.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace {

// The default constants here stand in when the matching parameter is 0; the epoch length also
// falls back when negative.
constexpr uint32_t kDefaultJudgeIntervalEpochs = 34;
constexpr int64_t kFallbackEpochSeconds = 60;
constexpr uint32_t kDefaultPenaltyFloor = 12;
constexpr uint32_t kDefaultSuspendEpochs = 30;

// now + seconds x epochs, held at the int64 bounds: a parameter set may carry any epoch length.
int64_t suspensionEnd(int64_t now, int64_t epochSeconds, uint32_t epochs) {
  // The sign of the epoch length decides which way an overflow goes, so a span too long to
  // represent becomes the far end of the range instead of wrapping into the past.
  const int64_t bound =
      epochSeconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  int64_t span = 0;
  int64_t end = 0;
  if (__builtin_mul_overflow(epochSeconds, static_cast<int64_t>(epochs), &span)) return bound;
  if (__builtin_add_overflow(now, span, &end)) return bound;
  return end;
}

}  // namespace

Result<void> recordRetrievalProbeAssigned(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view miner, uint64_t epochIndex) {
  auto found = keeper.GetMiner(ctx, miner);
  // An unknown miner is not an error; there is simply nothing to count.
  if (!found) return {};
  v1::Miner& m = *found;
  // An epoch of 0 means that no window is open, so the first probe opens one.
  if (m.retrieval_judge_epoch() == 0) m.set_retrieval_judge_epoch(epochIndex);
  m.set_retrieval_window_assigned(m.retrieval_window_assigned() + 1);
  // The per-epoch count restarts with the first probe of a new epoch. Until then it still holds
  // the earlier epoch's number, so it is only meaningful together with retrieval_probe_epoch.
  if (m.retrieval_probe_epoch() != epochIndex) {
    m.set_retrieval_probe_epoch(epochIndex);
    m.set_retrieval_epoch_probes(0);
  }
  m.set_retrieval_epoch_probes(m.retrieval_epoch_probes() + 1);
  return keeper.SetMiner(ctx, m);
}

std::string retrievalVoidReason(const Keeper& keeper, const chain::Context& ctx,
                                const v1::Challenge& probe, const v1::Miner& miner) {
  // Reads only, and returns the first reason that applies, or an empty string if the miss should
  // count. The order therefore decides which reason the event shows when several hold.
  if (miner.status() != kMinerActive) return "miner_not_active";
  if (miner.failed_since_unix() > 0) return "storage_outage";
  if (miner.proof_success() == 0 && miner.retrieval_probe_success() == 0) return "never_proven";
  if (!keeper.intentForRewards(ctx, probe.intent_id()).counts) return "intent_not_active";
  auto receipt = keeper.GetReceipt(ctx, probe.intent_id(), probe.segment_id(), probe.shard_index());
  if (!receipt) return "receipt_missing";
  // The slot may by now hold a different shard than the one probed. Letter case is ignored, so the
  // same hash written in another case still matches.
  if (!equalFold(receipt->shard_hash(), probe.shard_hash())) return "receipt_replaced";
  return "";
}

Result<void> recordRetrievalProbeMiss(const Keeper& keeper, const chain::Context& ctx,
                                      const v1::Challenge& probe) {
  auto found = keeper.GetMiner(ctx, probe.miner_address());
  if (!found) return {};
  v1::Miner& m = *found;
  const std::string reason = retrievalVoidReason(keeper, ctx, probe, m);
  // A void miss is reported but not counted. The assignment recorded earlier stays in the window.
  if (!reason.empty()) {
    ctx.events().emit("korvel.storage.retrieval_probe_void",
                      {{"miner", probe.miner_address()},
                       {"challenge_id", probe.challenge_id()},
                       {"reason", reason}});
    return {};
  }
  // A miss can arrive for a miner without an open window; it then opens one at the current epoch.
  if (m.retrieval_judge_epoch() == 0) {
    m.set_retrieval_judge_epoch(GetEpochState(keeper, ctx).index());
  }
  m.set_retrieval_window_missed(m.retrieval_window_missed() + 1);
  return keeper.SetMiner(ctx, m);
}

Result<void> JudgeRetrievalWindows(const Keeper& keeper, const chain::Context& ctx,
                                   uint64_t epochIndex) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const uint32_t interval = params->retrieval_judge_interval_epochs() == 0
                                ? kDefaultJudgeIntervalEpochs
                                : params->retrieval_judge_interval_epochs();
  const int64_t epochSeconds = params->epoch_interval_seconds() <= 0
                                   ? kFallbackEpochSeconds
                                   : params->epoch_interval_seconds();
  const int64_t now = ctx.blockTimeUnix();
  // Collected first: judging writes miner records while the walk would still be reading them.
  std::vector<v1::Miner> miners;
  // Returning false for each miner keeps the walk going, so the whole set is gathered.
  keeper.IterateMiners(ctx, [&](const v1::Miner& m) {
    miners.push_back(m);
    return false;
  });
  for (v1::Miner& m : miners) {
    // The first failure ends the run. Miners judged before it have already been written, and those
    // after it are not looked at.
    if (auto r = judgeMinerRetrievalWindow(keeper, ctx, m, epochIndex, interval, now, epochSeconds,
                                           *params);
        !r) {
      return r;
    }
  }
  return {};
}

Result<void> judgeMinerRetrievalWindow(const Keeper& keeper, const chain::Context& ctx,
                                       v1::Miner& miner, uint64_t epochIndex, uint32_t interval,
                                       int64_t now, int64_t epochSeconds,
                                       const v1::Params& params) {
  // The first call only opens the window and judges nothing; counts already on the record are
  // kept.
  if (miner.retrieval_judge_epoch() == 0) {
    miner.set_retrieval_judge_epoch(epochIndex);
    return keeper.SetMiner(ctx, miner);
  }
  // Written as a subtraction so a window opened near the top of the range cannot wrap.
  if (epochIndex < miner.retrieval_judge_epoch() ||
      epochIndex - miner.retrieval_judge_epoch() < interval) {
    // Too early: counts go on building up. A window opened at epoch 100 with an interval of 34 is
    // first judged at epoch 134.
    return {};
  }
  const uint64_t assigned = miner.retrieval_window_assigned();
  const uint64_t missed = miner.retrieval_window_missed();
  // A window without assignments has no miss rate: with a minimum of 0 it counts as too few.
  if (assigned >= params.retrieval_min_samples() && assigned > 0) {
    // A miss may be recorded in a later window than its assignment, so misses can exceed
    // assignments; the cap keeps the rate at or below 100 percent.
    const uint64_t counted = std::min(missed, assigned);
    miner.set_retrieval_judged_windows(miner.retrieval_judged_windows() + 1);
    // In 64 bits as the rule is written; counted <= assigned keeps the quotient within 10000.
    const auto missBps = static_cast<uint32_t>(counted * 10000 / assigned);
    // With 13 assigned and 4 missed, 40000 / 13 rounds down to 3076, leaving a quality of 6924.
    miner.set_retrieval_quality_bps(10000 - missBps);
    const uint32_t floor = params.retrieval_min_samples_for_penalty() == 0
                               ? kDefaultPenaltyFloor
                               : params.retrieval_min_samples_for_penalty();
    // Fewer samples than this still update the quality but neither add nor clear bad windows. With
    // a floor of 12, a window of 8 probes is only reported.
    const bool ladder = assigned >= floor;
    if (ladder) {
      // A rate equal to the threshold already counts as bad. One good window clears the whole
      // count, so only consecutive bad ones build up.
      if (missBps < params.retrieval_miss_bps()) {
        miner.set_retrieval_bad_windows(0);
      } else {
        miner.set_retrieval_bad_windows(miner.retrieval_bad_windows() + 1);
      }
    }
    ctx.events().emit("korvel.storage.retrieval_window_judged",
                      {{"miner", miner.miner_address()},
                       {"assigned", std::to_string(assigned)},
                       {"missed", std::to_string(counted)},
                       {"miss_bps", std::to_string(missBps)},
                       {"quality_bps", std::to_string(miner.retrieval_quality_bps())},
                       {"bad_windows", std::to_string(miner.retrieval_bad_windows())},
                       {"penalty_floor", std::to_string(floor)},
                       {"ladder_applied", ladder ? "true" : "false"}});
    if (ladder) {
      // Runs after the bad-window count is updated, since the penalty depends on the new value.
      if (auto r = applyRetrievalPenalty(keeper, ctx, miner, now, epochSeconds, missBps, params);
          !r) {
        return r;
      }
    }
  }
  // Misses beyond the window's assignments carry over, each counted as assigned too.
  const uint64_t carried = missed > assigned ? missed - assigned : 0;
  // With 3 assigned and 5 missed, 3 are judged and the next window opens with 2 and 2. This also
  // happens when the window had too few samples to be judged: it is closed all the same.
  miner.set_retrieval_window_assigned(carried);
  miner.set_retrieval_window_missed(carried);
  miner.set_retrieval_judge_epoch(epochIndex);
  return keeper.SetMiner(ctx, miner);
}

Result<void> applyRetrievalPenalty(const Keeper& keeper, const chain::Context& ctx,
                                   v1::Miner& miner, int64_t now, int64_t epochSeconds,
                                   uint32_t missBps, const v1::Params& params) {
  const uint64_t bad = miner.retrieval_bad_windows();
  // Only an active miner takes this branch, so the stake is cut on the change to degraded and not
  // again for each later bad window.
  if (miner.status() == kMinerActive && bad >= params.retrieval_bad_windows_to_degrade()) {
    miner.set_status(std::string(kMinerDegraded));
    if (auto r = slashMinerForRetrievalFailure(keeper, ctx, miner, now, params); !r) return r;
    ctx.events().emit("korvel.storage.retrieval_degraded", {{"miner", miner.miner_address()},
                                                            {"bad_windows", std::to_string(bad)},
                                                            {"miss_bps", std::to_string(missBps)}});
    // Returning here keeps one judgement from both degrading and suspending; suspension has to
    // wait for a later window.
    return {};
  }
  // A suspension still running is not extended. One that ends exactly now counts as over and may
  // be renewed.
  if (bad >= params.retrieval_bad_windows_to_suspend() &&
      miner.retrieval_suspend_until_unix() <= now) {
    const uint32_t epochs = params.retrieval_suspend_epochs() == 0
                                ? kDefaultSuspendEpochs
                                : params.retrieval_suspend_epochs();
    miner.set_retrieval_suspend_until_unix(suspensionEnd(now, epochSeconds, epochs));
    ctx.events().emit("korvel.storage.retrieval_suspended",
                      {{"miner", miner.miner_address()},
                       {"bad_windows", std::to_string(bad)},
                       {"until_unix", std::to_string(miner.retrieval_suspend_until_unix())}});
  }
  return {};
}

Result<void> slashMinerForRetrievalFailure(const Keeper& keeper, const chain::Context& ctx,
                                           v1::Miner& miner, int64_t now,
                                           const v1::Params& params) {
  const Amount stakeAmount = amountOf(miner.stake());
  // A rate of 0 turns the cut off, and an empty stake leaves nothing to take; neither case emits
  // an event.
  if (params.retrieval_slash_bps() == 0 || !stakeAmount.value().isPositive()) return {};
  const math::Int stake = stakeAmount.value();
  math::Int amount = bpsOf(stake, params.retrieval_slash_bps());
  const math::Int floor = MinServingStake(params);
  // The cut never takes the stake below the serving floor. With a floor of 900 and a stake of
  // 1000, a cut of 150 shrinks to 100; at 900 or less nothing is taken. Without a positive floor
  // the full amount stands.
  if (floor.isPositive()) amount = stake > floor ? math::min(amount, stake - floor) : math::Int();

  if (!amount.isPositive()) {
    ctx.events().emit("korvel.storage.retrieval_slash_skipped",
                      {{"miner", miner.miner_address()},
                       {"reason", "no_headroom_above_serving_floor"},
                       {"stake_wei", stake.toString()}});
    // No slash time is recorded, since nothing was taken, although the caller has already set the
    // status to degraded.
    return {};
  }
  // The pools first, so a failed read or write leaves the miner record as it was.
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  // The same amount is added to the pool, taken from the stake and added to the miner's total, so
  // the three figures stay in step.
  pools->set_slashed_compensation(
      amountText(addInt(amountOf(pools->slashed_compensation()), Amount(amount))));
  if (auto r = keeper.SetRewardPools(ctx, *pools); !r) return r;

  const math::Int after = stake - amount;
  miner.set_stake(amountText(Amount(after)));
  // From now on recovery by proofs also requires the stake to be at the serving floor.
  miner.set_last_slash_at_unix(now);
  miner.set_total_slashed(amountText(addInt(amountOf(miner.total_slashed()), Amount(amount))));
  ctx.events().emit("korvel.storage.retrieval_slashed", {{"miner", miner.miner_address()},
                                                         {"amount_wei", amount.toString()},
                                                         {"stake_after_wei", after.toString()}});
  return {};
}

}  // namespace korvel::storage
