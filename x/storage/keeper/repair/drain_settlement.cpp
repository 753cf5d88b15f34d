/*
 * Settles a finished migration task and closes a drain once nothing ties the miner down.
 * Settlement pays the new holder from the escrow, lowers the escrow on the record, queues deletion
 * of the old copy and moves part of the unreleased deal payment from the old holder to the new
 * one. Completion returns the remaining escrow to the stake, clears the drain and starts the exit.
 * Both keep drainTasksByMiner in step with the tasks, and completion also does so for
 * drainingMiners.
 */
#include "x/storage/keeper/repair/drain_settlement.h"

#include <algorithm>
#include <string>
#include <vector>

#include "chain/address.h"
#include "chain/errors.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/keeper/payments/deal_release.h"
#include "x/storage/keeper/repair/drain.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/keeper/supervision/miner_exit.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

namespace {

// The pointer leads into the tranche, so changes through it change the deal. Null means the miner
// has no share there.
v1::DealReleaseShare* shareOf(v1::DealReleaseTranche& tranche, std::string_view miner) {
  for (auto& s : *tranche.mutable_shares()) {
    if (s.miner_address() == miner) return &s;
  }
  return nullptr;
}

}  // namespace

// `previous` is the receipt the draining miner held before the shard moved. The result is the
// amount paid, which can be less than the task's reward.
Result<math::Int> settleDrainTask(const Keeper& keeper, const chain::Context& ctx,
                                  const v1::RepairTask& task, int64_t now,
                                  const v1::MinerReceipt& previous) {
  const std::string& drainMiner = task.drain_miner_address();
  const DrainTaskKey pair{drainMiner, task.task_id()};
  auto miner = keeper.GetMiner(ctx, drainMiner);
  // When the drain has ended there is no escrow to pay from. The index entry is dropped and the
  // task settles for zero, with no cleanup and no share moved.
  if (!miner || !miner->drain().active()) {
    if (auto r = keeper.indexes().drainTasksByMiner.remove(ctx, pair); !r) return fail(r.error());
    return math::Int();
  }
  // Parsed before anything is written or paid, so a bad address leaves the records as they were.
  auto assignee = chain::accAddressFromBech32(task.assignee());
  if (!assignee) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "invalid drain assignee: {}", assignee.error().text()));
  }
  const math::Int escrow = amountOf(miner->drain().escrow()).value();
  math::Int paid = amountOf(task.reward()).value();
  // The escrow is the upper limit: a reward of 50 against an escrow of 30 pays 30 and leaves 0.
  // The next line turns a negative amount into zero.
  if (escrow < paid) paid = escrow;
  if (paid.isNegative()) paid = math::Int();
  auto emission = keeper.emission();
  if (!emission) return fail(emission.error());
  if (auto r = (*emission)->payOutInt(ctx, *assignee, paid); !r) return fail(r.error());

  const math::Int left = escrow - paid;
  v1::MinerDrain& d = *miner->mutable_drain();
  d.set_escrow(left.toString());
  if (task.shard_size() > 0) {
    const uint64_t size = static_cast<uint64_t>(task.shard_size());
    // Compared by subtraction because the sum itself could wrap; the total stays at UINT64_MAX
    // instead.
    d.set_migrated_bytes(d.migrated_bytes() > UINT64_MAX - size ? UINT64_MAX
                                                                : d.migrated_bytes() + size);
  }
  d.set_tasks_done(d.tasks_done() + 1);
  // The escrow, the migrated bytes and the task count are stored in one write, after the payout
  // has succeeded.
  if (auto w = keeper.SetMiner(ctx, *miner); !w) return fail(w.error());
  if (auto r = keeper.indexes().drainTasksByMiner.remove(ctx, pair); !r) return fail(r.error());
  if (auto r = enqueueDrainCleanup(keeper, ctx, now, previous, task); !r) return fail(r.error());
  if (auto r = reassignDrainShare(keeper, ctx, task.intent_id(), drainMiner, task.assignee()); !r) {
    return fail(r.error());
  }
  ctx.events().emit("korvel.storage.miner_drain_task_settled",
                    {{"task_id", task.task_id()},
                     {"drain_miner", drainMiner},
                     {"assignee", task.assignee()},
                     {"paid_wei", paid.toString()},
                     {"escrow_left_wei", left.toString()}});
  return paid;
}

Result<void> enqueueDrainCleanup(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                                 const v1::MinerReceipt& previous, const v1::RepairTask& task) {
  // Without a deal or a holder there is no old copy to delete, so nothing is queued.
  if (previous.intent_id().empty() || previous.miner_address().empty()) return {};
  auto deadline = repairDeadlineSeconds(keeper, ctx);
  if (!deadline) return fail(deadline.error());
  v1::DeleteTask cleanup;
  // The prefix keeps this id apart from the repair task's own while still leading back to it.
  cleanup.set_task_id("drain:" + task.task_id());
  cleanup.set_intent_id(previous.intent_id());
  // Addressed to the old holder, who is to delete the shard, and not to the miner who took it
  // over.
  cleanup.set_miner_address(previous.miner_address());
  cleanup.set_segment_index(previous.segment_index());
  cleanup.set_shard_index(previous.shard_index());
  cleanup.set_shard_hash(previous.shard_hash());
  cleanup.set_shard_cid(previous.shard_cid());
  cleanup.set_status(std::string(kDeleteTaskPending));
  cleanup.set_reason(std::string(kReasonMinerDrain));
  cleanup.set_created_at_unix(now);
  cleanup.set_deadline_unix(now + *deadline);
  return SetDeleteTask(keeper, ctx, cleanup);
}

// Moves payment not yet released, one shard's part at a time, and returns the sum moved over all
// tranches. A deal that is missing or has no tranches gives zero and no error.
Result<math::Int> reassignDrainShare(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view intentId, std::string_view from,
                                     std::string_view to) {
  auto intent = keeper.GetIntent(ctx, intentId);
  if (!intent || intent->release_tranches_size() == 0) return math::Int();
  int64_t held = 0;
  auto walk = keeper.IterateIntentReceipts(ctx, intentId, [&](const v1::MinerReceipt& r) {
    // Expects the migrated receipt to name its new holder already. It is then not counted here,
    // and the + 1 below stands for it.
    if (r.miner_address() == from) ++held;
    return false;
  });
  if (!walk) return fail(walk.error());

  math::Int total;
  for (auto& tranche : *intent->mutable_release_tranches()) {
    v1::DealReleaseShare* giver = shareOf(tranche, from);
    if (!giver) continue;
    // What has been released already stays with the old holder; only the rest is divided.
    const math::Int remaining =
        amountOf(giver->share()).value() - amountOf(giver->released()).value();
    if (!remaining.isPositive()) continue;
    // With 900 left and two shards still held, 900 / 3 = 300 moves. The next migration moves 600 /
    // 2 = 300 and the last 300 / 1, so equal shards carry equal parts. Rounding down leaves the
    // remainder with the giver.
    const math::Int portion = remaining.floorDiv(math::Int(held + 1));
    // A remainder smaller than the number of shards rounds down to zero, as with 2 / 3, and this
    // tranche is left alone.
    if (!portion.isPositive()) continue;
    // The same portion is taken here and added to the taker below, so the tranche's total does not
    // change.
    giver->set_share((amountOf(giver->share()).value() - portion).toString());
    if (v1::DealReleaseShare* taker = shareOf(tranche, to)) {
      taker->set_share((amountOf(taker->share()).value() + portion).toString());
    } else {
      v1::DealReleaseShare* added = tranche.add_shares();
      added->set_miner_address(std::string(to));
      added->set_share(portion.toString());
      added->set_released("0");
      // Keeps the shares in address order after an addition. Sorting moves values between
      // elements, so `giver` may no longer name the old holder and must not be used after this.
      std::stable_sort(tranche.mutable_shares()->begin(), tranche.mutable_shares()->end(),
                       [](const v1::DealReleaseShare& a, const v1::DealReleaseShare& b) {
                         return a.miner_address() < b.miner_address();
                       });
    }
    // The two adjustments cancel out. They keep each miner's pending total in line with the shares
    // just changed.
    if (auto r = adjustMinerPendingRelease(keeper, ctx, from, -portion); !r) return fail(r.error());
    if (auto r = adjustMinerPendingRelease(keeper, ctx, to, portion); !r) return fail(r.error());
    total += portion;
  }
  // If no tranche gave anything up, the deal is not written and no event is emitted.
  if (!total.isPositive()) return math::Int();
  if (auto w = keeper.SetIntent(ctx, *intent); !w) return fail(w.error());
  ctx.events().emit("korvel.storage.miner_drain_share_reassigned",
                    {{"intent_id", std::string(intentId)},
                     {"from_miner", std::string(from)},
                     {"to_miner", std::string(to)},
                     {"amount_wei", total.toString()}});
  return total;
}

// Returns true only when this call ended the drain. False means that the miner still has something
// to wait for or is not draining.
Result<bool> maybeCompleteMinerDrain(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view address, int64_t /*now*/) {
  auto miner = keeper.GetMiner(ctx, address);
  if (!miner) return false;
  const std::string key(address);
  if (!miner->drain().active()) {
    // Removes an index entry that has outlived its drain, so the block sweep does not visit the
    // miner again.
    if (auto r = keeper.indexes().drainingMiners.remove(ctx, key); !r) return fail(r.error());
    return false;
  }
  // The two byte counts are on the record already in hand, so they are tested before the costlier
  // walks over receipts and tasks.
  if (miner->stored_bytes() > 0 || miner->reserved_bytes() > 0) return false;
  auto unfinalized = hasUnfinalizedReceipts(keeper, ctx, address);
  if (!unfinalized) return fail(unfinalized.error());
  if (*unfinalized) return false;
  std::vector<std::string> taskIds;
  bool live = false;
  auto walk = keeper.iterateDrainTasks(ctx, address, [&](const v1::RepairTask& t) {
    // Finished tasks are collected too, since their leftover entries have to go when the drain
    // ends. A single live task stops the completion before any entry is removed.
    taskIds.push_back(t.task_id());
    live = live || isLiveRepairTask(t);
    return false;
  });
  if (!walk) return fail(walk.error());
  if (live) return false;
  for (const std::string& id : taskIds) {
    if (auto r = keeper.indexes().drainTasksByMiner.remove(ctx, {key, id}); !r) {
      return fail(r.error());
    }
  }
  auto account = chain::accAddressFromBech32(address);
  if (!account) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "invalid miner address: {}", account.error().text()));
  }
  // Read before clear_drain below wipes the escrow. An escrow of 40 and a stake of 100 give a
  // stake of 140, which the exit then starts with.
  const math::Int refund = amountOf(miner->drain().escrow()).value();
  miner->set_stake((amountOf(miner->stake()).value() + refund).toString());
  miner->clear_drain();
  // Stored before the exit begins, so the refund and the cleared drain are already on record when
  // beginMinerExit runs.
  if (auto w = keeper.SetMiner(ctx, *miner); !w) return fail(w.error());
  if (auto r = keeper.indexes().drainingMiners.remove(ctx, key); !r) return fail(r.error());
  if (auto exit = beginMinerExit(keeper, ctx, *account, *miner); !exit) return fail(exit.error());
  // Emitted last, so the status and redemption time are those the miner has after the exit has
  // begun.
  ctx.events().emit("korvel.storage.miner_drain_completed",
                    {{"miner", key},
                     {"refund_wei", refund.toString()},
                     {"status", miner->status()},
                     {"redeem_at_unix", std::to_string(miner->redeem_at_unix())}});
  return true;
}

Result<void> CompleteDueMinerDrains(const Keeper& keeper, const chain::Context& ctx, int64_t now) {
  // The list is taken up front because each completion removes its miner from the index behind it.
  // The first error ends the sweep, and later miners are not tried.
  auto miners = drainingMinerAddresses(keeper, ctx);
  if (!miners) return fail(miners.error());
  for (const std::string& miner : *miners) {
    if (auto done = maybeCompleteMinerDrain(keeper, ctx, miner, now); !done) {
      return fail(done.error());
    }
  }
  return {};
}

}  // namespace korvel::storage
