/*
 * Runs the storage module's end-of-block sequence against a set of service pointers resolved up
 * front. A step is either called directly, so that its error is returned to the caller, or handed
 * to runSweep, which turns a failure into a log line and an event. EndBlock reads the block time
 * and the params once, so the steps that receive them work from the same values. The epoch step
 * comes last and opens, keeps or closes an epoch; a close may stretch over several blocks.
 */
#include "x/storage/end_block.h"

#include <fmt/format.h>

#include "math/int.h"
#include "x/storage/keeper/core/deadline_index.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/keeper/deals/delete_tasks.h"

namespace korvel::storage {

namespace {

constexpr int64_t kRedemptionsPerBlock = 128;
constexpr int64_t kDeleteTasksPerBlock = 64;
constexpr int64_t kVestingEntriesPerBlock = 200;

// The epoch close: distribution, deferred fee release, then the next epoch's challenges.
Result<void> epochStep(const Keeper& keeper, const chain::Context& ctx, const v1::Params& params,
                       EmissionServices& emission, PaymentServices& payments, ProofSteps& proofs,
                       int64_t now) {
  // A pending generation takes over the epoch step, so distribution and fee release are not run
  // again while the roll advances.
  if (challengeGenPending(keeper, ctx)) return emission.advanceEpochRoll(ctx);
  v1::Epoch open = GetEpochState(keeper, ctx);
  // Zero stands for no epoch opened yet; the first one starts at this block's time and is not
  // tested for closing until a later block.
  if (open.started_at_unix() == 0) {
    v1::Epoch first;
    first.set_epoch_id("epoch_1");
    first.set_index(1);
    first.set_started_at_unix(now);
    return SetEpochState(keeper, ctx, first);
  }
  // The boundary is inclusive: with an interval of 60, a block 59 seconds after the start stops
  // here and one at 60 goes on.
  if (now - open.started_at_unix() < params.epoch_interval_seconds()) return {};
  auto step = emission.runEpochDistribution(ctx, open);
  if (!step) return fail(step.error());
  // Unfinished is not an error: the step succeeds, and fee release and challenge generation wait
  // for a later block in which the distribution reports finished.
  if (!step->finished) return {};
  if (auto released = payments.releaseDeferredMinerFees(ctx, now); !released) {
    return fail(released.error());
  }
  std::string next = fmt::format("epoch_{}", open.index() + 1);
  std::string distributed = step->distributed ? step->distributed->toString() : "<nil>";
  auto state = proofs.startChallengeGen(ctx, next, BlockSeed(ctx), open.epoch_id(), distributed);
  if (!state) return fail(state.error());
  // With challenges to draw, the roll makes its first advance in this block and later blocks
  // continue it. With none there is nothing to advance, so the generation is cleared and the roll
  // finishes at once.
  if (state->count > 0) return emission.advanceEpochRoll(ctx);
  clearChallengeGen(keeper, ctx);
  return emission.finishEpochRoll(ctx, *state);
}

struct Wired {
  EmissionServices* emission;
  PaymentServices* payments;
  RepairServices* repair;
  SessionServices* sessions;
  GenesisServices* genesis;
  DealSweeps* deals;
  ProofSteps* proofs;
};

// Looks up every service before the first step runs, so a failed lookup ends the block before a
// step has written anything.
Result<Wired> wiredServices(const Keeper& keeper) {
  auto emission = keeper.emission();
  if (!emission) return fail(emission.error());
  auto payments = keeper.payments();
  if (!payments) return fail(payments.error());
  auto repair = keeper.repair();
  if (!repair) return fail(repair.error());
  auto sessions = keeper.sessions();
  if (!sessions) return fail(sessions.error());
  auto genesis = keeper.genesis();
  if (!genesis) return fail(genesis.error());
  auto deals = keeper.dealSweeps();
  if (!deals) return fail(deals.error());
  auto proofs = keeper.proofSteps();
  if (!proofs) return fail(proofs.error());
  return Wired{*emission, *payments, *repair, *sessions, *genesis, *deals, *proofs};
}

}  // namespace

void runSweep(const chain::Context& ctx, std::string_view name,
              const std::function<Result<void>(const chain::Context&)>& step) {
  chain::Branch child = ctx.CacheContext();
  Result<void> result;
  // Only an amount overflow becomes an ordinary failure; another exception passes through to the
  // caller, with the child left uncommitted.
  try {
    result = step(child.ctx());
  } catch (const math::AmountOverflow& e) {
    result = fail(Error(e.what()));
  }
  if (!result) {
    const std::string text = result.error().text();
    ctx.logger().Error("storage sweep failed; retrying next block", "sweep", std::string(name),
                       "err", text);
    // Emitted on the parent context, because the events of the child are dropped with it.
    ctx.events().emit("korvel.storage.sweep_failed",
                      {{"sweep", std::string(name)}, {"error", text}});
    return;
  }
  child.commit();
}

Result<void> expireOverdueChallenges(const Keeper& keeper, const chain::Context& ctx, int64_t now) {
  auto proofs = keeper.proofSteps();
  if (!proofs) return fail(proofs.error());
  for (const auto& entry : dueChallengeEntries(keeper, ctx, now)) {
    auto challenge = keeper.GetChallenge(ctx, entry.id);
    // The index entry only names a candidate; the challenge's own deadline decides. An entry for
    // T+10 whose challenge now says T+1000 is removed at T+20, and the challenge stays open.
    if (challenge && challenge->deadline_unix() > 0 && now >= challenge->deadline_unix()) {
      if (auto r = (*proofs)->expireChallenge(ctx, *challenge); !r) return r;
    } else {
      keeper.store(ctx).remove(entry.key);
    }
  }
  return {};
}

Result<void> EndBlock(const Keeper& keeper, const chain::Context& ctx) {
  auto wired = wiredServices(keeper);
  if (!wired) return fail(wired.error());
  const Wired& s = *wired;
  const int64_t now = ctx.blockTimeUnix();

  if (auto r = s.genesis->migrateSlashPolicyOnce(ctx); !r) return r;
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  if (auto r = s.emission->EnsureVestingLiability(ctx); !r) return fail(r.error());
  if (auto r = s.payments->SweepMinerRedemptions(ctx, now, kRedemptionsPerBlock); !r) {
    return fail(r.error());
  }
  runSweep(ctx, kSweepNetworkCapacityDay,
           [&](const chain::Context& c) { return s.emission->RecordNetworkCapacityDay(c); });
  if (auto r = s.emission->ReleasePerBlock(ctx); !r) return r;
  if (auto r = s.deals->SweepExpiredIntents(ctx, now); !r) return r;
  if (auto r = s.sessions->SweepExpiredUploadSessions(ctx); !r) return r;
  runSweep(ctx, kSweepExpiredDeleteTasks, [&](const chain::Context& c) -> Result<void> {
    if (auto n = SweepExpiredDeleteTasks(keeper, c, now, kDeleteTasksPerBlock); !n) {
      return fail(n.error());
    }
    return {};
  });
  runSweep(ctx, kSweepIntentPurges,
           [&](const chain::Context& c) { return s.deals->SweepIntentPurges(c); });
  runSweep(ctx, kSweepVestingBuckets, [&](const chain::Context& c) -> Result<void> {
    auto n = s.emission->SweepVestingBuckets(c, now, params->mining_reward_vesting_days(),
                                             kVestingEntriesPerBlock);
    if (!n) return fail(n.error());
    return {};
  });
  if (auto r = s.payments->SweepPermanentSubsidies(ctx, now); !r) return r;
  runSweep(ctx, kSweepOverdueChallenges,
           [&](const chain::Context& c) { return expireOverdueChallenges(keeper, c, now); });
  runSweep(ctx, kSweepRetrievalProbeGen,
           [&](const chain::Context& c) { return s.proofs->sweepRetrievalProbeGen(c); });
  runSweep(ctx, kSweepRepairTasks,
           [&](const chain::Context& c) { return s.repair->SweepRepairTasks(c, now); });
  runSweep(ctx, kSweepMinerDrainSchedule,
           [&](const chain::Context& c) { return s.repair->SweepMinerDrains(c, now); });
  // Called directly, unlike the drain schedule above: an error here fails the end-block and the
  // epoch step is not reached.
  if (auto r = s.repair->CompleteDueMinerDrains(ctx, now); !r) return r;
  return epochStep(keeper, ctx, *params, *s.emission, *s.payments, *s.proofs, now);
}

}  // namespace korvel::storage
