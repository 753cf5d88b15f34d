/*
 * Turns the receipts of draining miners into paid migration tasks, a bounded number per block. The
 * sweep hands one block budget from miner to miner, and each due round first expires orphaned
 * tasks, then sums what live tasks have already promised, then walks the receipts from a saved
 * cursor. Escrow is not reduced when a task is created, so the promised sum must be taken off it
 * in every round. The walk only collects a plan; tasks, index entries, cursor and next round time
 * are written once it is closed.
 */
#include "x/storage/keeper/repair/drain_rounds.h"

#include <string>
#include <vector>

#include "util/base64.h"
#include "util/saturating.h"
#include "x/storage/keeper/core/deadline_index.h"
#include "x/storage/keeper/repair/drain.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/formulas.h"

namespace korvel::storage {

namespace {

// Builds the bounds of a key range. Appending 0x00 gives the smallest byte string after `head`, so
// a walk that starts there passes over `head` itself.
Bytes withByte(BytesView head, uint8_t tail) {
  Bytes out(head.begin(), head.end());
  out.push_back(tail);
  return out;
}

// Stored as "expired" with the claim cleared; a drain cancellation or a round ends it so.
Result<void> endDrainTask(const Keeper& keeper, const chain::Context& ctx, v1::RepairTask task) {
  task.set_status(std::string(kRepairExpired));
  task.clear_assignee();
  task.set_claim_deadline_unix(0);
  // The entry in drainTasksByMiner is left alone here; a caller that wants it gone removes it.
  return SetRepairTask(keeper, ctx, task);
}

// The id depends only on the deal and the slot, not on the reason. A slot thus has one task
// record, and a new drain task takes the place of a finished one.
v1::RepairTask drainTask(const v1::MinerReceipt& receipt, std::string_view miner,
                         const math::Int& fee, int64_t now, int64_t deadlineSeconds) {
  v1::RepairTask t;
  t.set_reason(std::string(kReasonMinerDrain));
  t.set_status(std::string(kRepairPending));
  t.set_task_id(repairTaskId(receipt.intent_id(), receipt.segment_index(), receipt.shard_index()));
  t.set_intent_id(receipt.intent_id());
  t.set_segment_index(receipt.segment_index());
  t.set_shard_index(receipt.shard_index());
  t.set_shard_hash(expectedReceiptHash(receipt));
  t.set_shard_cid(receipt.shard_cid());
  t.set_shard_size(receipt.shard_size());
  t.set_reward(fee.toString());
  t.set_created_at_unix(now);
  t.set_deadline_unix(now + deadlineSeconds);
  t.set_proof_leaf_size(receipt.leaf_size());
  t.set_drain_miner_address(std::string(miner));
  return t;
}

}  // namespace

Result<void> SweepMinerDrains(const Keeper& keeper, const chain::Context& ctx, int64_t now) {
  // The addresses are gathered before any round runs, so the rounds can write freely.
  auto miners = drainingMinerAddresses(keeper, ctx);
  if (!miners) return fail(miners.error());
  int64_t budget = kDrainTasksPerBlock;
  for (const std::string& miner : *miners) {
    // A miner the budget does not reach keeps its round time and stays due for the next block.
    // With 256 to give, a first miner that takes 200 leaves 56 for the second and nothing for a
    // third.
    if (budget <= 0) break;
    auto created = scheduleMinerDrainBudget(keeper, ctx, miner, now, static_cast<uint32_t>(budget));
    if (!created) return fail(created.error());
    budget -= *created;
  }
  return {};
}

Result<uint32_t> scheduleMinerDrainBudget(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view miner, int64_t now, uint32_t budget) {
  auto record = keeper.GetMiner(ctx, miner);
  // A missing or inactive miner and an empty budget are no error: the round ends with zero tasks
  // and writes nothing.
  if (!record || !record->drain().active() || budget == 0) return 0u;
  // Zero means no round is set, so the miner is due at once. A round set for exactly `now` is due
  // as well.
  if (record->drain().next_round_unix() > 0 && record->drain().next_round_unix() > now) return 0u;
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  // Must come before the commitments are summed. Otherwise orphaned tasks would still hold escrow
  // and places under the in-flight cap.
  if (auto pruned = pruneOrphanDrainTasks(keeper, ctx, miner, now); !pruned) {
    return fail(pruned.error());
  }
  auto commitments = liveDrainCommitments(keeper, ctx, miner);
  if (!commitments) return fail(commitments.error());
  math::Int committed = commitments->committed;
  const uint32_t live = commitments->live;
  // A parameter of zero selects the default of 256, not a cap of zero.
  const uint32_t inFlightCap =
      params->miner_drain_tasks_in_flight() == 0 ? 256u : params->miner_drain_tasks_in_flight();
  v1::Miner m = std::move(*record);
  // At the cap only the clock moves. The cursor stays, so the walk later goes on from where it
  // was.
  if (live >= inFlightCap) {
    m.mutable_drain()->set_next_round_unix(saturatingAdd(now, params->epoch_interval_seconds()));
    if (auto w = keeper.SetMiner(ctx, m); !w) return fail(w.error());
    return 0u;
  }
  auto deadline = repairDeadlineSeconds(keeper, ctx);
  if (!deadline) return fail(deadline.error());
  const math::Int escrow = amountOf(m.drain().escrow()).value();
  const uint32_t perRound =
      params->miner_drain_tasks_per_round() == 0 ? 64u : params->miner_drain_tasks_per_round();
  const Amount feePerGiB = amountOf(m.drain().fee_per_gib());
  const Amount minTaskFee = amountOf(m.drain().min_task_fee());

  const auto& index = keeper.indexes().receiptsByMiner;
  // The key of the last entry dealt with, or empty to start from the miner's first receipt.
  Bytes resume = drainCursorKey(keeper, m.drain().cursor(), miner);
  const Bytes minerBytes = toBytes(miner);
  // The miner's keys are its address followed by 0x00, so the bounds address + 0x00 and address +
  // 0x01 enclose just this miner. Addresses that merely begin with the same characters fall
  // outside.
  const Bytes start = resume.empty() ? withByte(minerBytes, 0x00) : withByte(resume, 0x00);
  const Bytes end = withByte(minerBytes, 0x01);

  // Writes wait until the walk is closed: the plan is collected first.
  struct Planned {
    std::optional<v1::RepairTask> replacedManual;
    v1::RepairTask task;
  };
  std::vector<Planned> planned;
  uint32_t created = 0;
  uint32_t examined = 0;
  bool more = false;
  {
    auto it = index.iterate(ctx, coll::Range::raw(start, end));
    while (it.valid() && examined < kDrainReceiptsPerRound && created < perRound &&
           created < budget) {
      // Tested before the entry is looked at, so the cursor does not pass it and the next round
      // begins with it.
      if (live + created >= inFlightCap) break;
      auto key = it.key();
      if (!key) return fail(key.error());
      auto keyBytes = index.encodeKey(*key);
      if (!keyBytes) return fail(keyBytes.error());
      const ReceiptSlot& slot = key->second;
      const int32_t segment = static_cast<int32_t>(slot.segment);
      const int32_t shard = static_cast<int32_t>(slot.shard);
      bool stop = false;
      auto receipt = keeper.GetReceipt(ctx, slot.intentId, segment, shard);
      // An entry whose receipt is gone, has moved to another miner or belongs to a deal no longer
      // live needs no task. It is passed over but still counts as examined.
      if (receipt && receipt->miner_address() == miner &&
          drainIntentLive(keeper, ctx, receipt->intent_id(), now)) {
        const std::string id = repairTaskId(slot.intentId, segment, shard);
        auto existing = keeper.GetRepairTask(ctx, id);
        bool replaceManual = false;
        bool skip = false;
        if (existing && isLiveRepairTask(*existing)) {
          // A live task keeps its slot, with one exception: an open manual repair without a reward
          // gives way to the paid drain task. A task that is no longer live does not block the
          // slot.
          replaceManual = existing->status() == kRepairOpen &&
                          existing->reason() != kReasonMinerDrain &&
                          zeroRewardManualRepair(*existing);
          skip = !replaceManual;
        }
        if (!skip) {
          const math::Int fee = DrainTaskFee(receipt->shard_size(), feePerGiB, minTaskFee);
          // The round stops here and does not look for a cheaper shard further on. With an escrow
          // of 100 and fees of 50, the third entry finds 0 left, and because `resume` still names
          // the second, the third is tried again next round.
          if (escrow - committed < fee) {
            stop = true;
          } else {
            planned.push_back({replaceManual ? existing : std::nullopt,
                               drainTask(*receipt, miner, fee, now, *deadline)});
            committed += fee;
            ++created;
          }
        }
      }
      if (stop) break;
      resume = std::move(*keyBytes);
      ++examined;
      it.next();
    }
    // Tells a walk that was cut short from one that reached the end. If a limit is hit on the very
    // last entry, nothing is left and this is false.
    more = it.valid();
  }

  for (Planned& p : planned) {
    if (p.replacedManual) {
      // Read again: an earlier write of this round may have touched it.
      if (auto manual = keeper.GetRepairTask(ctx, p.task.task_id());
          manual && isLiveRepairTask(*manual)) {
        if (auto w = endDrainTask(keeper, ctx, *manual); !w) return fail(w.error());
      }
    }
    if (auto w = SetRepairTask(keeper, ctx, p.task); !w) return fail(w.error());
    // Without this entry later rounds would not find the task, and neither its reward nor its
    // place under the cap would be counted.
    if (auto r =
            keeper.indexes().drainTasksByMiner.set(ctx, {std::string(miner), p.task.task_id()});
        !r) {
      return fail(r.error());
    }
  }

  // A cleared cursor sends the next round back to the first receipt, where it can pick up new
  // receipts and slots whose tasks have ended. If the walk stopped on its first entry with no
  // earlier cursor, `resume` is empty and the effect is the same.
  if (more) {
    m.mutable_drain()->set_cursor(encodeDrainCursor(resume));
  } else {
    m.mutable_drain()->clear_cursor();
  }
  m.mutable_drain()->set_next_round_unix(saturatingAdd(now, params->epoch_interval_seconds()));
  if (auto w = keeper.SetMiner(ctx, m); !w) return fail(w.error());
  if (created > 0) {
    ctx.events().emit("korvel.storage.miner_drain_round",
                      {{"miner", std::string(miner)},
                       {"created", std::to_string(created)},
                       {"tasks_done", std::to_string(m.drain().tasks_done())}});
  }
  return created;
}

Result<void> pruneOrphanDrainTasks(const Keeper& keeper, const chain::Context& ctx,
                                   std::string_view miner, int64_t now) {
  // Collected first and written after the walk, since ending a task removes entries from the index
  // being walked.
  std::vector<v1::RepairTask> orphans;
  auto walk = keeper.iterateDrainTasks(ctx, miner, [&](const v1::RepairTask& t) {
    // Finished tasks keep their status and their index entry here.
    if (!isLiveRepairTask(t)) return false;
    auto receipt = keeper.GetReceipt(ctx, t.intent_id(), t.segment_index(), t.shard_index());
    if (!receipt || receipt->miner_address() != miner ||
        !drainIntentLive(keeper, ctx, receipt->intent_id(), now)) {
      orphans.push_back(t);
    }
    return false;
  });
  if (!walk) return walk;
  for (v1::RepairTask& task : orphans) {
    // Copied now because the task is moved away on the next line.
    const std::string id = task.task_id();
    if (auto w = endDrainTask(keeper, ctx, std::move(task)); !w) return w;
    if (auto r = keeper.indexes().drainTasksByMiner.remove(ctx, {std::string(miner), id}); !r) {
      return r;
    }
  }
  return {};
}

// Settled and expired tasks add nothing. A live reward of 100 beside a completed one of 900 gives
// 100 committed and 1 live.
Result<DrainCommitments> liveDrainCommitments(const Keeper& keeper, const chain::Context& ctx,
                                              std::string_view miner) {
  DrainCommitments out;
  auto walk = keeper.iterateDrainTasks(ctx, miner, [&](const v1::RepairTask& t) {
    if (isLiveRepairTask(t)) {
      ++out.live;
      out.committed += amountOf(t.reward()).value();
    }
    return false;
  });
  if (!walk) return fail(walk.error());
  return out;
}

bool drainIntentLive(const Keeper& keeper, const chain::Context& ctx, std::string_view intentId,
                     int64_t now) {
  auto header = keeper.GetIntentHeader(ctx, intentId);
  // A header that cannot be read counts as not live. An expiry of 0 means none, and a deal that
  // expires exactly at `now` is already over.
  return header && header->status() == kIntentFinalized &&
         header->storage_status() == kStorageActive &&
         (header->expires_at_unix() == 0 || header->expires_at_unix() > now);
}

std::string encodeDrainCursor(BytesView keyBytes) {
  if (keyBytes.empty()) return {};
  Bytes raw{kDrainCursorTag};
  raw.insert(raw.end(), keyBytes.begin(), keyBytes.end());
  return base64Encode(raw);
}

Bytes drainCursorKey(const Keeper& keeper, std::string_view cursor, std::string_view miner) {
  if (cursor.empty()) return {};
  auto raw = base64Decode(cursor);
  // A bad cursor is not an error. The caller gets an empty key and walks again from the start,
  // which costs time but creates no double tasks, as slots with live tasks are skipped.
  if (!raw || raw->empty() || (*raw)[0] != kDrainCursorTag) return {};
  BytesView rest = BytesView(*raw).subspan(1);
  auto key = keeper.indexes().receiptsByMiner.decodeKey(rest);
  // A key of another miner would place the start of the walk outside this miner's range.
  if (!key || key->first != miner) return {};
  return Bytes(rest.begin(), rest.end());
}

}  // namespace korvel::storage
