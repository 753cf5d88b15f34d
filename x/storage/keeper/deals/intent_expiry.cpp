/*
 * Sweeps deals through their time-driven endings in three passes: uploads, then billing, then
 * retention. Each pass copies its due index entries into a vector first, so it can remove and add
 * keys in the same store without disturbing a running iterator. An entry is only a hint: the
 * intent is loaded again and must still be in the matching state, otherwise the entry is dropped.
 * The first error ends the sweep, so entries after it stay untouched. The deadlines of the uploads
 * and billing passes are taken from the intent, and that of the retention pass is computed afresh.
 */
#include "x/storage/keeper/deals/intent_expiry.h"

#include <fmt/format.h>

#include "chain/store.h"
#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/intent_cancellation.h"
#include "x/storage/keeper/deals/purge_queue.h"
#include "x/storage/types/deal_records.h"

namespace korvel::storage {
namespace {

std::string num(int64_t v) { return fmt::format("{}", v); }

Result<void> expireUploads(const Keeper& keeper, const chain::Context& ctx, int64_t now) {
  for (const auto& e :
       dueDeadlineEntries(keeper, ctx, kUploadDeadlinePrefix, now, kExpiryEntriesPerIndex)) {
    auto intent = keeper.GetIntent(ctx, e.intentID);
    // The index may lag behind the intent: it can be gone, finalized, without a deadline or given
    // a later one. A deadline equal to now counts as reached, the same boundary that
    // dueDeadlineEntries uses.
    if (!intent || !isUnfinalized(intent->status()) || intent->deadline_unix() <= 0 ||
        now < intent->deadline_unix()) {
      keeper.store(ctx).remove(e.key);
      continue;
    }
    // The false flag asks for the rate of a missed deadline; SettleIntent passes true for a
    // voluntary end.
    auto closed = closeUnfinalizedIntent(keeper, ctx, *intent, false);
    if (!closed) return fail(closed.error());
    intent->set_status(std::string(kIntentExpired));
    intent->set_storage_status(std::string(kStorageDeleted));
    intent->set_access_reason("upload_expired");
    if (auto r = keeper.SetIntent(ctx, *intent); !r) return r;
    ctx.events().emit("korvel.storage.intent_expired",
                      {{"intent_id", intent->intent_id()},
                       {"user", intent->user()},
                       {"refunded_fee", closed->refund.toString()},
                       {"cancellation_fee", closed->fee.toString()}});
  }
  return {};
}

Result<void> expireBilling(const Keeper& keeper, const chain::Context& ctx, int64_t now) {
  for (const auto& e :
       dueDeadlineEntries(keeper, ctx, kBillingExpiryPrefix, now, kExpiryEntriesPerIndex)) {
    auto intent = keeper.GetIntent(ctx, e.intentID);
    // Only a finalized deal that is still active can expire here. After a renewal from 100 to 600,
    // the entry at 100 fails the last test and goes, while the deal runs on.
    if (!intent || intent->status() != kIntentFinalized ||
        intent->storage_status() != kStorageActive || intent->expires_at_unix() <= 0 ||
        now < intent->expires_at_unix()) {
      keeper.store(ctx).remove(e.key);
      continue;
    }
    // From here the deal no longer counts in the miners' stored bytes; their used bytes stay as
    // they are while retention runs.
    if (auto r = keeper.adjustIntentStoredBytes(ctx, intent->intent_id(), false); !r) return r;
    intent->set_storage_status(std::string(kStorageExpired));
    // A reason already set, such as a moderation hold, must outlive the billing expiry.
    if (intent->access_reason().empty()) intent->set_access_reason("billing_expired");
    const int64_t at = keeper.retentionDeleteAt(ctx, *intent);
    // Without a positive time no retention entry is written, and the deal stays expired with no
    // deletion scheduled here.
    if (at > 0) {
      keeper.store(ctx).set(retentionKey(at, intent->intent_id()), Bytes{0x01});
      ctx.events().emit("korvel.storage.storage_retention_started",
                        {{"intent_id", intent->intent_id()}, {"delete_at_unix", num(at)}});
    }
    if (auto r = keeper.SetIntent(ctx, *intent); !r) return r;
    ctx.events().emit("korvel.storage.storage_expired",
                      {{"intent_id", intent->intent_id()},
                       {"user", intent->user()},
                       {"expires_at_unix", num(intent->expires_at_unix())}});
  }
  return {};
}

Result<void> closeRetention(const Keeper& keeper, const chain::Context& ctx, int64_t now) {
  for (const auto& e :
       dueDeadlineEntries(keeper, ctx, kRetentionPrefix, now, kExpiryEntriesPerIndex)) {
    auto intent = keeper.GetIntent(ctx, e.intentID);
    if (!intent || intent->storage_status() != kStorageExpired ||
        intent->status() != kIntentFinalized) {
      keeper.store(ctx).remove(e.key);
      continue;
    }
    // The time is computed again because the retention setting may have changed since the entry
    // was written.
    const int64_t t = keeper.retentionDeleteAt(ctx, *intent);
    if (t < 1 || now < t) {
      // The window moved (or was switched off): re-arm at the new time, if any.
      keeper.store(ctx).remove(e.key);
      // The new time is later than now and the entry is due by now, so the two keys differ and
      // this pass will not meet the new one.
      if (t >= 1) keeper.store(ctx).set(retentionKey(t, intent->intent_id()), Bytes{0x01});
      continue;
    }
    auto payments = keeper.payments();
    if (!payments) return fail(payments.error());
    // Deferred fees are settled before the purge is queued and the deal marked deleted; if
    // settling fails, neither happens.
    auto settled = (*payments)->settleDeferredMinerFeesAtClose(ctx, *intent);
    if (!settled) return fail(settled.error());
    EnqueueIntentPurge(keeper, ctx, intent->intent_id());
    intent->set_status(std::string(kIntentExpired));
    intent->set_storage_status(std::string(kStorageDeleted));
    intent->set_access_reason("retention_closed");
    intent->set_terminated_at_unix(ctx.blockTimeUnix());
    if (auto r = keeper.SetIntent(ctx, *intent); !r) return r;
    ctx.events().emit("korvel.storage.storage_deleted",
                      {{"intent_id", intent->intent_id()},
                       {"user", intent->user()},
                       {"retention_closed_at_unix", num(now)},
                       {"deferred_miner_fee_settled_wei", settled->toString()}});
  }
  return {};
}

}  // namespace

std::vector<deadlineEntry> dueDeadlineEntries(const Keeper& keeper, const chain::Context& ctx,
                                              uint8_t prefix, int64_t now, int64_t limit) {
  std::vector<deadlineEntry> out;
  const uint8_t p[] = {prefix};
  // Keys under a prefix sort by time and then by id, so the scan can stop at the first later
  // entry. With times 10, 12, 12 and 20 and now at 12, it returns three. Malformed keys do not use
  // up the limit and stay in the store.
  for (auto it = chain::prefixIterator(keeper.store(ctx), p);
       it->valid() && static_cast<int64_t>(out.size()) < limit; it->next()) {
    auto parsed = parseTimeIndexKey(prefix, it->key());
    if (!parsed) continue;
    if (parsed->dueUnix > now) break;
    out.push_back(
        deadlineEntry{Bytes(it->key().begin(), it->key().end()), parsed->id, parsed->dueUnix});
  }
  return out;
}

// Retention runs last, so it also sees entries that the billing pass has just written, if they are
// already due.
Result<void> SweepExpiredIntents(const Keeper& keeper, const chain::Context& ctx, int64_t now) {
  if (auto r = expireUploads(keeper, ctx, now); !r) return r;
  if (auto r = expireBilling(keeper, ctx, now); !r) return r;
  return closeRetention(keeper, ctx, now);
}

}  // namespace korvel::storage
