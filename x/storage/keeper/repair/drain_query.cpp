/*
 * Reports how far a miner is from leaving: the bytes it still owes to pending intents, drain
 * progress, the escrow still needed, and the blockers in its way. Two walks, over reserved intents
 * and then over the miner's receipts, share one scan budget and merge their findings per intent in
 * a map. The later steps turn that map, the delete tasks and the drain tasks into the response.
 * Nothing is written to the store.
 */
#include "x/storage/keeper/repair/drain_query.h"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "chain/errors.h"
#include "util/saturating.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/keeper/supervision/miner_exit.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/formulas.h"

namespace korvel::storage {

namespace {

// One intent can be met by both walks, so its reserved and unfinalized bytes are kept apart and
// added up at the end. The intent stays empty when only receipts refer to it and its record cannot
// be read.
struct pendingIntentEntry {
  std::optional<v1::Intent> intent;
  bool reserved = false;
  uint64_t reservedB = 0;
  uint64_t unfinalized = 0;
};

// ceil(m / k), m being what of the file falls in that segment.
uint64_t reservedSlotBytes(const v1::Intent& intent, int32_t segment, uint64_t dataShards) {
  const int64_t segSize = intent.segment_size();
  const int64_t rest = intent.file_size() - static_cast<int64_t>(segment) * segSize;
  const int64_t m = std::min(segSize, rest);
  if (m <= 0) return 0;
  return (static_cast<uint64_t>(m) + dataShards - 1) / dataShards;
}

v1::MinerExitBlocker blocker(std::string code, std::string detail) {
  v1::MinerExitBlocker b;
  b.set_code(std::move(code));
  b.set_detail(std::move(detail));
  return b;
}

class ScanBudget {
 public:
  // One unit per record; false (and truncated) once none is left.
  bool take(v1::QueryMinerExitStatusResponse& resp) {
    // Tested before counting, so a scan of exactly the budgeted number of records is complete;
    // only a further record sets truncated.
    if (left_ == 0) {
      resp.set_truncated(true);
      return false;
    }
    --left_;
    return true;
  }

 private:
  uint32_t left_ = kExitStatusScanBudget;
};

}  // namespace

Result<v1::QueryMinerExitStatusResponse> QueryMinerExitStatus(
    const Keeper& keeper, const chain::Context& ctx, const v1::QueryMinerExitStatusRequest& req) {
  std::string_view address = req.miner_address();
  const auto first = address.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) {
    return fail(chain::wrap(ErrInvalidRequest, "miner_exit_status: miner_address is required"));
  }
  // A non-blank character is known to exist here, so the backward search finds one as well. The
  // view points into req, which outlives its use.
  address = address.substr(first, address.find_last_not_of(" \t\n\r\f\v") - first + 1);
  auto found = keeper.GetMiner(ctx, address);
  if (!found) return fail(Error::of(ErrMinerNotFound));
  const v1::Miner& miner = *found;
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const int64_t now = ctx.blockTimeUnix();
  // A miner without a drain yields the default message, so active is false and the counters are 0.
  const v1::MinerDrain& drain = miner.drain();

  v1::QueryMinerExitStatusResponse resp;
  resp.set_miner_address(miner.miner_address());
  resp.set_status(miner.status());
  resp.set_draining(drain.active());
  resp.set_used_bytes(miner.used_bytes());
  resp.set_stored_bytes(miner.stored_bytes());
  resp.set_reserved_bytes(miner.reserved_bytes());
  resp.set_drain_escrow(amountOf(drain.escrow()).value().toString());
  resp.set_drain_target_bytes(drain.target_bytes());
  resp.set_drain_migrated_bytes(drain.migrated_bytes());
  resp.set_redeem_at_unix(miner.redeem_at_unix());
  resp.set_cooldown_seconds(params->miner_cooldown_seconds());

  std::map<std::string, pendingIntentEntry> entries;
  ScanBudget budget;
  uint64_t pendingReserved = 0;
  // Set when the reserved walk runs out of budget, and the receipt walk is then skipped. If that
  // walk used exactly the last unit, the receipt walk does run and its first record sets
  // truncated.
  bool stopped = false;
  auto reservedWalk = keeper.indexes().reservedIntents.walk(
      ctx, coll::Range::all(), [&](const std::string& intentId) {
        // The index covers the reserved intents of all miners, so entries that do not concern this
        // miner use up budget too.
        if (!budget.take(resp)) {
          stopped = true;
          return true;
        }
        auto intent = keeper.GetIntent(ctx, intentId);
        if (!intent) return false;
        // Falls back to 4 when the erasure settings are absent or zero, which also keeps
        // reservedSlotBytes from dividing by zero.
        const uint64_t k = intent->has_erasure() && intent->erasure().data_shards() != 0
                               ? intent->erasure().data_shards()
                               : 4;
        bool met = false;
        uint64_t sum = 0;
        for (const auto& a : intent->assignments()) {
          if (a.miner_address() != miner.miner_address()) continue;
          met = true;
          if (a.segment_index() < 0) continue;
          // A slot with a receipt is no longer counted as reserved. Its bytes come from the
          // receipt walk while the intent is unfinalized, so they are not counted twice.
          if (keeper.GetReceipt(ctx, intentId, a.segment_index(), a.shard_index())) continue;
          sum = saturatingAdd(sum, reservedSlotBytes(*intent, a.segment_index(), k));
        }
        // Tests for an assignment rather than for bytes: a miner whose slots all have receipts has
        // sum 0 but is still marked reserved.
        if (!met) return false;
        pendingIntentEntry& e = entries[intentId];
        if (!e.intent) e.intent = std::move(*intent);
        e.reserved = true;
        e.reservedB = saturatingAdd(e.reservedB, sum);
        pendingReserved = saturatingAdd(pendingReserved, sum);
        return false;
      });
  if (!reservedWalk) return fail(reservedWalk.error());

  uint64_t unfinalizedCount = 0;
  uint64_t unfinalizedBytes = 0;
  if (!stopped) {
    auto receiptWalk =
        keeper.IterateMinerReceipts(ctx, miner.miner_address(), [&](const v1::MinerReceipt& r) {
          if (!budget.take(resp)) return true;
          auto intent = keeper.GetIntent(ctx, r.intent_id());
          // A receipt whose intent cannot be loaded counts as unfinalized, so it still shows up as
          // pending.
          if (intent && !IntentUnfinalized(intent->status())) return false;
          ++unfinalizedCount;
          // A zero or negative size adds no bytes, though the receipt has already been counted.
          const uint64_t size = r.shard_size() > 0 ? static_cast<uint64_t>(r.shard_size()) : 0;
          unfinalizedBytes = saturatingAdd(unfinalizedBytes, size);
          pendingIntentEntry& e = entries[r.intent_id()];
          if (!e.intent && intent) e.intent = std::move(*intent);
          e.unfinalized = saturatingAdd(e.unfinalized, size);
          return false;
        });
    if (!receiptWalk) return fail(receiptWalk.error());
  }
  resp.set_pending_reserved_bytes(pendingReserved);
  resp.set_unfinalized_receipts(unfinalizedCount);
  resp.set_pending_unfinalized_bytes(unfinalizedBytes);

  for (const auto& [id, e] : entries) {  // std::map: ascending byte order of the ids
    // Leaves out intents with nothing outstanding in bytes, such as a reserved one whose slots all
    // have receipts and whose receipts are finalized.
    if (e.reservedB == 0 && e.unfinalized == 0) continue;
    v1::MinerPendingIntent* p = resp.add_pending_intents();
    p->set_intent_id(id);
    // An intent found by both walks is reported as reserved, with both byte sums in one figure.
    p->set_kind(e.reserved ? "reserved" : "unfinalized_receipt");
    p->set_miner_bytes(saturatingAdd(e.reservedB, e.unfinalized));
    if (e.intent) {
      p->set_owner(e.intent->user());
      p->set_intent_bytes(e.intent->file_size() > 0 ? static_cast<uint64_t>(e.intent->file_size())
                                                    : 0);
      // A deadline of 0 means none is set, and the expiry time stands in for it.
      p->set_deadline_unix(e.intent->deadline_unix() != 0 ? e.intent->deadline_unix()
                                                          : e.intent->expires_at_unix());
      p->set_status(e.intent->status());
    }
  }

  uint64_t cleanup = 0;
  IterateMinerDeleteTasks(keeper, ctx, miner.miner_address(), [&](const v1::DeleteTask& t) {
    // Uses none of the scan budget, so this count is still taken after the walks above were cut
    // short.
    if (t.status() == kDeleteTaskPending) ++cleanup;
    return false;
  });
  resp.set_cleanup_pending(cleanup);

  uint32_t pending = 0;
  uint32_t claimed = 0;
  int64_t oldestUnclaimed = 0;
  math::Int committed;
  auto drainWalk =
      keeper.iterateDrainTasks(ctx, miner.miner_address(), [&](const v1::RepairTask& t) {
        // Tasks no longer live are left out here; finished ones are represented by the drain's own
        // tasks_done counter.
        if (!isLiveRepairTask(t)) return false;
        if (t.status() == kRepairClaimed) {
          ++claimed;
        } else {
          ++pending;
          // Keeps the smallest positive creation time. Zero stands for none found, so tasks
          // without a time cannot look like the oldest.
          if (t.created_at_unix() > 0 &&
              (oldestUnclaimed == 0 || t.created_at_unix() < oldestUnclaimed)) {
            oldestUnclaimed = t.created_at_unix();
          }
        }
        // Appears only in the escrow_short text; it does not change the required amount.
        committed += amountOf(t.reward()).value();
        return false;
      });
  if (!drainWalk) return fail(drainWalk.error());
  const uint32_t done =
      drain.tasks_done() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(drain.tasks_done());
  resp.set_drain_tasks_done(done);
  resp.set_drain_tasks_pending(pending);
  resp.set_drain_tasks_claimed(claimed);
  resp.set_drain_tasks_total(static_cast<uint32_t>(drain.tasks_done()) + pending + claimed);

  uint64_t bytes = 0;
  Amount feePerGiB;
  Amount minTaskFee;
  math::Int escrow;
  // An active drain is quoted on the bytes still stored or reserved, at its own rates, with the
  // parameters filling in empty ones. Otherwise the bytes and rates are those StartMinerDrain
  // would use, and the escrow is 0, so the required amount is the full quote of a start.
  if (drain.active()) {
    bytes = saturatingAdd(miner.reserved_bytes(), miner.stored_bytes());
    feePerGiB = drain.fee_per_gib().empty() ? amountOf(params->miner_drain_fee_per_gib())
                                            : amountOf(drain.fee_per_gib());
    minTaskFee = drain.min_task_fee().empty() ? amountOf(params->miner_drain_min_task_fee())
                                              : amountOf(drain.min_task_fee());
    escrow = amountOf(drain.escrow()).value();
  } else {
    bytes = saturatingAdd(miner.used_bytes(), miner.reserved_bytes());
    feePerGiB = amountOf(params->miner_drain_fee_per_gib());
    minTaskFee = amountOf(params->miner_drain_min_task_fee());
  }
  const math::Int quote = DrainEscrowQuote(bytes, feePerGiB, minTaskFee);
  math::Int required = quote - escrow;
  // A quote of 90 against an escrow of 60 requires 30; against 120 the difference of -30 becomes
  // 0, so a surplus is not reported as negative.
  if (!required.isPositive()) required = math::Int();
  resp.set_drain_required(required.toString());

  // The shared exit blockers come first; those added below depend on figures worked out in this
  // query.
  auto blockers = minerExitBlockers(keeper, ctx, miner);
  if (!blockers) return fail(blockers.error());
  for (auto& b : *blockers) *resp.add_blockers() = std::move(b);
  // Applies from the very second the claim window has passed, and only while at least one live
  // task is unclaimed and has a creation time.
  if (drain.active() && pending > 0 && oldestUnclaimed > 0 &&
      now >= oldestUnclaimed + kRepairClaimSeconds) {
    *resp.add_blockers() = blocker(
        "awaiting_repairers",
        fmt::format("the oldest of {} unclaimed migration tasks has waited {} seconds, past the {} "
                    "second claim window",
                    pending, now - oldestUnclaimed, kRepairClaimSeconds));
  }
  if (required.isPositive()) {
    *resp.add_blockers() =
        blocker("escrow_short",
                fmt::format("drain escrow is {} wei short of the {} wei quote for "
                            "{} bytes ({} wei committed to live tasks)",
                            required.toString(), quote.toString(), bytes, committed.toString()));
  }
  // At the redemption time itself the blocker is gone, so the seconds left are at least 1 when
  // shown.
  if (now < miner.redeem_at_unix()) {
    *resp.add_blockers() =
        blocker("cooldown", fmt::format("redemption cooldown ends at unix {} ({} seconds left)",
                                        miner.redeem_at_unix(), miner.redeem_at_unix() - now));
  }
  if (resp.truncated()) {
    *resp.add_blockers() = blocker(
        "scan_truncated",
        fmt::format("the scan stopped after {} records; the pending set and the byte totals are "
                    "incomplete and must be treated as unknown",
                    kExitStatusScanBudget));
  }
  return resp;
}

}  // namespace korvel::storage
