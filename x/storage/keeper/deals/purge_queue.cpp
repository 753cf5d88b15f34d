/*
 * Works off the queue of ended intents with its state kept in the store, so a purge can stretch
 * over several blocks. The presence of an intent's progress key is what makes it pending; the
 * value under it only counts work done. The sweep takes a batch of ids, purges an intent's
 * receipts first, turns to its envelopes once no receipt is left, then removes the entry and emits
 * the totals. An intent that outlasts a budget has its counters written back, and a later sweep
 * resumes from them.
 */
#include "x/storage/keeper/deals/purge_queue.h"

#include <fmt/format.h>

#include "chain/store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"

namespace korvel::storage {
namespace {

// Most significant byte first: 258 is appended as six zero bytes, then 1 and 2.
void putBE64(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does no length check, so the caller must make sure that at + 8 bytes exist.
uint64_t readBE64(BytesView in, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | in[at + i];
  return v;
}

// Replaces the whole entry, and creates it when absent, which also puts the intent in the queue.
void writeProgress(const Keeper& keeper, const chain::Context& ctx, std::string_view intentId,
                   const PurgeProgress& p) {
  Bytes value;
  value.reserve(24);
  putBE64(value, p.receipts);
  putBE64(value, p.deleteTasks);
  putBE64(value, p.envelopes);
  keeper.store(ctx).set(purgeProgressKey(intentId), value);
}

}  // namespace

void EnqueueIntentPurge(const Keeper& keeper, const chain::Context& ctx,
                        std::string_view intentId) {
  // Without this return, queueing an intent again halfway through its purge would reset its
  // counters to zero.
  if (keeper.store(ctx).has(purgeProgressKey(intentId))) return;
  writeProgress(keeper, ctx, intentId, PurgeProgress{});
}

bool IntentPurgePending(const Keeper& keeper, const chain::Context& ctx,
                        std::string_view intentId) {
  return keeper.store(ctx).has(purgeProgressKey(intentId));
}

PurgeProgress purgeProgress(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view intentId) {
  auto raw = keeper.store(ctx).get(purgeProgressKey(intentId));
  // The size check protects the fixed reads at offsets 0, 8 and 16 below.
  if (!raw || raw->size() != 24) return {};
  return PurgeProgress{readBE64(*raw, 0), readBE64(*raw, 8), readBE64(*raw, 16)};
}

// The ids are copied out before anything is changed, so the sweep can remove entries while it goes
// through the list.
std::vector<std::string> pendingPurgeIntents(const Keeper& keeper, const chain::Context& ctx,
                                             int64_t limit) {
  std::vector<std::string> ids;
  const uint8_t prefix[] = {kPurgeProgressPrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix);
       it->valid() && static_cast<int64_t>(ids.size()) < limit; it->next()) {
    const BytesView key = it->key();
    // Drops the one prefix byte; the rest of the key is the intent id.
    ids.emplace_back(key.begin() + 1, key.end());
  }
  return ids;
}

Result<Collected<v1::MinerReceipt>> collectIntentReceipts(const Keeper& keeper,
                                                          const chain::Context& ctx,
                                                          std::string_view intentId,
                                                          int64_t limit) {
  Collected<v1::MinerReceipt> out;
  if (limit <= 0) {
    // Reports more without looking, so a caller whose budget is spent treats the intent as
    // unfinished.
    out.more = true;
    return out;
  }
  auto r = keeper.IterateIntentReceipts(ctx, intentId, [&](const v1::MinerReceipt& rc) {
    // The stop comes one receipt past the limit: with a limit of 4 and five receipts, the fifth
    // sets more and is not kept. Exactly four receipts end the walk with more still false.
    if (static_cast<int64_t>(out.items.size()) >= limit) {
      out.more = true;
      return true;
    }
    out.items.push_back(rc);
    return false;
  });
  if (!r) return fail(r.error());
  return out;
}

Result<Collected<v1::KeyEnvelope>> collectIntentEnvelopes(const Keeper& keeper,
                                                          const chain::Context& ctx,
                                                          std::string_view intentId,
                                                          int64_t limit) {
  Collected<v1::KeyEnvelope> out;
  if (limit <= 0) {
    out.more = true;
    return out;
  }
  // Looked up after the limit check, so a spent budget returns before the session keeper is
  // needed.
  auto sessions = keeper.sessions();
  if (!sessions) return fail(sessions.error());
  auto r = (*sessions)->IterateEnvelopesByIntent(ctx, intentId, [&](const v1::KeyEnvelope& e) {
    if (static_cast<int64_t>(out.items.size()) >= limit) {
      out.more = true;
      return true;
    }
    out.items.push_back(e);
    return false;
  });
  if (!r) return fail(r.error());
  return out;
}

Result<bool> purgeReceipt(const Keeper& keeper, const chain::Context& ctx,
                          const v1::MinerReceipt& receipt) {
  auto change = keeper.setShardRefActive(ctx, receipt.miner_address(), receipt.intent_id(),
                                         receipt.shard_hash(), false);
  if (!change) return fail(change.error());
  // Only a negative change takes the shard's size off the miner here. A reference that was already
  // inactive must not be subtracted a second time.
  if (*change < 0) {
    if (auto r = keeper.adjustMinerBytes(ctx, receipt.miner_address(), 0, -receipt.shard_size());
        !r) {
      return fail(r.error());
    }
  }
  const std::string taskId =
      DeleteTaskID(receipt.intent_id(), receipt.segment_index(), receipt.shard_index());
  bool issued = false;
  // A task already stored under this id stays as it is, whatever its status, and the receipt is
  // then purged without counting as issued.
  if (!GetDeleteTask(keeper, ctx, taskId)) {
    const int64_t now = ctx.blockTimeUnix();
    v1::DeleteTask task;
    task.set_task_id(taskId);
    task.set_intent_id(receipt.intent_id());
    task.set_miner_address(receipt.miner_address());
    task.set_segment_index(receipt.segment_index());
    task.set_shard_index(receipt.shard_index());
    task.set_shard_hash(receipt.shard_hash());
    task.set_shard_cid(receipt.shard_cid());
    task.set_status(std::string(kDeleteTaskPending));
    task.set_reward(amountText(Amount(math::Int())));
    task.set_created_at_unix(now);
    task.set_deadline_unix(now + kPurgeDeleteTaskSeconds);
    if (auto r = SetDeleteTask(keeper, ctx, task); !r) return fail(r.error());
    issued = true;
  }
  // Comes last, so an error in the steps above returns with the receipt still there to be found.
  if (auto r = keeper.DeleteReceipt(ctx, receipt); !r) return fail(r.error());
  return issued;
}

// Both budgets are shared by the whole batch. With 130 receipts in the first intent and 5 in the
// second, one sweep purges 128 of the first; the next purges the remaining 2 and, with 126 left,
// all 5 of the second.
Result<void> SweepIntentPurges(const Keeper& keeper, const chain::Context& ctx) {
  const auto ids = pendingPurgeIntents(keeper, ctx, kPurgeIntentsPerBlock);
  int64_t receiptBudget = kPurgeReceiptsPerBlock;
  int64_t envelopeBudget = kPurgeEnvelopesPerBlock;
  for (const auto& id : ids) {
    if (receiptBudget <= 0) return {};
    PurgeProgress progress = purgeProgress(keeper, ctx, id);
    auto receipts = collectIntentReceipts(keeper, ctx, id, receiptBudget);
    if (!receipts) return fail(receipts.error());
    for (const auto& rc : receipts->items) {
      auto issued = purgeReceipt(keeper, ctx, rc);
      if (!issued) return fail(issued.error());
      ++progress.receipts;
      // Falls behind the receipt count whenever a task already existed.
      if (*issued) ++progress.deleteTasks;
    }
    // Envelopes wait until the intent's last receipt is gone, so here only the counters are saved.
    if (receipts->more) {
      writeProgress(keeper, ctx, id, progress);
    } else {
      auto envelopes = collectIntentEnvelopes(keeper, ctx, id, envelopeBudget);
      if (!envelopes) return fail(envelopes.error());
      auto sessions = keeper.sessions();
      // A missing session keeper matters only when there is something to delete; the dereference
      // below runs only for a non-empty list.
      if (!envelopes->items.empty() && !sessions) return fail(sessions.error());
      for (const auto& env : envelopes->items) {
        if (auto r = (*sessions)->DeleteKeyEnvelope(ctx, env); !r) return fail(r.error());
        ++progress.envelopes;
      }
      envelopeBudget -= static_cast<int64_t>(envelopes->items.size());
      if (envelopes->more) {
        writeProgress(keeper, ctx, id, progress);
        // More is set only once the limit was reached, so the envelope budget is now spent and the
        // intents behind this one wait, even with receipt budget left.
        if (envelopeBudget <= 0) return {};
      } else {
        // Takes the intent off the queue. The event reads the local counters, which started from
        // the stored ones and so cover earlier blocks too.
        keeper.store(ctx).remove(purgeProgressKey(id));
        ctx.events().emit("korvel.storage.purge_completed",
                          {{"intent_id", id},
                           {"receipts", fmt::format("{}", progress.receipts)},
                           {"delete_tasks", fmt::format("{}", progress.deleteTasks)},
                           {"envelopes", fmt::format("{}", progress.envelopes)}});
      }
    }
    receiptBudget -= static_cast<int64_t>(receipts->items.size());
  }
  return {};
}

}  // namespace korvel::storage
