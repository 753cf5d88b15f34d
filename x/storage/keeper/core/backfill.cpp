// Rebuilding the index collections from the raw records, as the genesis import needs after it
// wrote receipts, intents and challenges without their index entries.

#include <map>
#include <tuple>
#include <vector>

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/types/deal_records.h"

namespace korvel::storage {

// Runs the per-record index writers first, then the four rebuilds that need totals or a cleared
// index. A callback returns true to stop its walk at the first failed write, and the check after
// the walk hands that error on. A walk that meets no record leaves the result at success. Writes
// made before an error stay in the context's store.
Result<void> Keeper::BackfillIndexes(const chain::Context& ctx) const {
  Result<void> result;
  IterateIntents(ctx, [&](const v1::Intent& intent) {
    result = indexIntent(ctx, intent);
    return !result;
  });
  if (!result) return result;
  IterateReceipts(ctx, [&](const v1::MinerReceipt& receipt) {
    result = indexReceipt(ctx, receipt);
    return !result;
  });
  if (!result) return result;
  IterateChallenges(ctx, [&](const v1::Challenge& challenge) {
    result = indexChallenge(ctx, challenge);
    return !result;
  });
  if (!result) return result;
  if (auto r = backfillReceiptSegments(ctx); !r) return r;
  if (auto r = backfillMinerShardRefs(ctx); !r) return r;
  if (auto r = backfillReceiptOrdinals(ctx); !r) return r;
  return backfillDrainIndexes(ctx);
}

// Recounts receipts per intent and segment from the raw records and sets each total outright
// instead of adding to the stored one, so a second run over the same receipts writes the same
// values.
Result<void> Keeper::backfillReceiptSegments(const chain::Context& ctx) const {
  // The ordered map also fixes the order of the writes: they follow the keys, not the order in
  // which receipts were met.
  std::map<SegmentKey, uint64_t> counts;
  IterateReceipts(ctx, [&](const v1::MinerReceipt& r) {
    counts[{r.intent_id(), static_cast<uint32_t>(r.segment_index())}] += 1;
    return false;
  });
  for (const auto& [key, n] : counts) {
    // Counted in 64 bits and held at the 32-bit maximum, since a plain cast would wrap a huge
    // count to a small one.
    const uint32_t v = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    if (auto r = idx_.receiptSegments.set(ctx, key, {v}); !r) return r;
  }
  return {};
}

// Empties the index and then counts again from the receipts, so a reference whose receipts are
// gone does not survive. Three receipts of one miner for the same intent and shard, two of which
// count for rewards, give the entry {3, 2}.
Result<void> Keeper::backfillMinerShardRefs(const chain::Context& ctx) const {
  // Keys are gathered first and removed after the walk, so the collection does not change under
  // its own iterator.
  std::vector<ShardRefKey> stale;
  auto walked =
      idx_.minerShardRefs.walk(ctx, coll::Range::all(), [&](const ShardRefKey& k, const ShardRef&) {
        stale.push_back(k);
        return false;
      });
  if (!walked) return walked;
  for (const auto& k : stale) {
    if (auto r = idx_.minerShardRefs.remove(ctx, k); !r) return r;
  }
  struct Counts {
    uint64_t total = 0;
    uint64_t counting = 0;
  };
  std::map<ShardRefKey, Counts> refs;
  IterateReceipts(ctx, [&](const v1::MinerReceipt& r) {
    // The hash is normalized before it becomes part of the key, so spellings that normalize to the
    // same text share one entry.
    Counts& c = refs[{r.miner_address(), r.intent_id(), normalizeShardHash(r.shard_hash())}];
    c.total += 1;
    if (receiptCountsForRewards(ctx, r)) c.counting += 1;
    return false;
  });
  for (const auto& [key, c] : refs) {
    const uint32_t total = c.total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c.total);
    // Bounded by the total already held at the 32-bit maximum, which makes the cast lossless and
    // keeps the active count from exceeding the total.
    const uint32_t active = static_cast<uint32_t>(std::min<uint64_t>(total, c.counting));
    if (auto r = idx_.minerShardRefs.set(ctx, key, {total, active}); !r) return r;
  }
  return {};
}

// Works in one of two ways. If the sequence has issued numbers, the slot-to-ordinal index is
// rebuilt from its mirror, receiptsByOrdinal, and no number changes. If it has issued none, each
// receipt gets the next number and both directions are written.
Result<void> Keeper::backfillReceiptOrdinals(const chain::Context& ctx) const {
  auto issued = idx_.receiptSequence.peek(ctx);
  if (!issued) return fail(issued.error());
  // Peeking does not use up a number. Once numbers are out they must be kept: numbering again
  // would give a receipt a second ordinal beside its first.
  if (*issued > 0) {
    std::vector<std::pair<uint64_t, ReceiptSlot>> entries;
    auto walked = idx_.receiptsByOrdinal.walk(ctx, coll::Range::all(),
                                              [&](uint64_t ordinal, const ReceiptSlot& slot) {
                                                entries.emplace_back(ordinal, slot);
                                                return false;
                                              });
    if (!walked) return walked;
    for (const auto& [ordinal, slot] : entries) {
      if (auto r = idx_.receiptOrdinals.set(ctx, slot, ordinal); !r) return r;
    }
    return {};
  }
  // First numbering follows the order of the receipt walk. The slots are collected beforehand so
  // that the index writes start only when that walk has ended.
  std::vector<ReceiptSlot> slots;
  IterateReceipts(ctx, [&](const v1::MinerReceipt& r) {
    slots.push_back(ReceiptSlot::of(r));
    return false;
  });
  for (const auto& slot : slots) {
    auto ordinal = idx_.receiptSequence.next(ctx);
    if (!ordinal) return fail(ordinal.error());
    // Both directions are written for the same number, as the branch above relies on
    // receiptsByOrdinal to restore the other one.
    if (auto r = idx_.receiptsByOrdinal.set(ctx, *ordinal, slot); !r) return r;
    if (auto r = idx_.receiptOrdinals.set(ctx, slot, *ordinal); !r) return r;
  }
  return {};
}

// Clears the draining-miner and drain-task indexes and fills them again from the miner and repair
// task records. Clearing comes first because the refill only adds: a miner that stopped draining,
// or a task that is no longer live, would otherwise stay listed.
Result<void> Keeper::backfillDrainIndexes(const chain::Context& ctx) const {
  std::vector<std::string> miners;
  auto walked = idx_.drainingMiners.walk(ctx, coll::Range::all(), [&](const std::string& m) {
    miners.push_back(m);
    return false;
  });
  if (!walked) return walked;
  for (const auto& m : miners) {
    if (auto r = idx_.drainingMiners.remove(ctx, m); !r) return r;
  }
  std::vector<DrainTaskKey> tasks;
  walked = idx_.drainTasksByMiner.walk(ctx, coll::Range::all(), [&](const DrainTaskKey& k) {
    tasks.push_back(k);
    return false;
  });
  if (!walked) return walked;
  for (const auto& k : tasks) {
    if (auto r = idx_.drainTasksByMiner.remove(ctx, k); !r) return r;
  }

  Result<void> result;
  IterateMiners(ctx, [&](const v1::Miner& m) {
    if (!m.drain().active()) return false;
    result = idx_.drainingMiners.set(ctx, m.miner_address());
    return !result;
  });
  if (!result) return result;
  IterateRepairTasks(ctx, [&](const v1::RepairTask& t) {
    // All three conditions must hold for an entry. Without the address check, a task that names no
    // miner would be filed under an empty one.
    if (t.reason() != kReasonMinerDrain || !IsLiveRepairStatus(t.status()) ||
        t.drain_miner_address().empty()) {
      return false;
    }
    result = idx_.drainTasksByMiner.set(ctx, {t.drain_miner_address(), t.task_id()});
    return !result;
  });
  return result;
}

}  // namespace korvel::storage
