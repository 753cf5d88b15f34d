// The begin-block end of due freezes. It runs on the block's state without a branch of its
// own: the writes of steps before a failed step stay, as the three log lines report.
#include "chain/store.h"
#include "x/korvel/keeper/hold_reason.h"
#include "x/korvel/keeper/keeper.h"
#include "x/korvel/types/keys.h"
#include "x/storage/types/deal_records.h"

namespace korvel::moderation {

namespace {

// Caps the due freezes taken in one call. Stale entries do not count towards it, and freezes
// beyond the cap stay queued for a later call.
constexpr size_t kFreezesPerBlock = 200;

// The empty optional is tested first because the later tests read the intent through it.
bool intentGone(const std::optional<storage::v1::Intent>& intent) {
  return !intent || intent->status() == storage::kIntentTerminated ||
         intent->storage_status() == storage::kStorageDeleted ||
         intent->storage_status() == storage::kStorageExpired;
}

}  // namespace

int Keeper::ExpireFreezes(const chain::Context& ctx) const {
  const int64_t now = ctx.blockTimeUnix();
  std::vector<v1::ModerationRecord> due;
  // Stale keys are copied out and removed after the scan, so the store is not changed under an
  // open iterator.
  std::vector<Bytes> stale;
  {
    auto& kv = store(ctx);
    for (auto it = chain::prefixIterator(kv, SingletonKey(kFreezeExpiryPrefix));
         it->valid() && due.size() < kFreezesPerBlock; it->next()) {
      auto entry = parseTimeKey(it->key());
      if (!entry) {
        stale.emplace_back(it->key().begin(), it->key().end());
        continue;
      }
      // Entries come in time order, so the first one in the future ends the scan. An entry at
      // exactly now is due.
      if (now < entry->timeUnix) break;
      auto record = GetRecord(ctx, entry->id);
      // The record decides and the entry merely points to it: if the record expires at 100, an
      // entry at 99 for the same intent is stale.
      if (record && record->action() == kActionFreeze && record->status() == kRecordActive &&
          record->expires_at_unix() > 0 && record->expires_at_unix() == entry->timeUnix) {
        due.push_back(std::move(*record));
      } else {
        stale.emplace_back(it->key().begin(), it->key().end());
      }
    }
  }
  for (const auto& key : stale) store(ctx).remove(key);

  const auto& log = ctx.logger();
  for (auto& record : due) {
    const std::string& intentId = record.intent_id();
    auto intent = storage_->GetIntent(ctx, intentId);
    const bool gone = intentGone(intent);
    // A reason other than the freeze's own was set after the freeze and is left in place.
    if (!gone && intent->access_reason() == kReasonFreeze) {
      intent->set_access_reason(normalizeBaseline(record.pre_access_reason()));
      if (auto r = storage_->SetIntent(ctx, *intent); !r) {
        log.Error("expire freeze: restore access reason", "intent_id", intentId, "err", r.error());
        continue;
      }
    }
    // Rejects the pending reports but refunds their stakes. It comes before the record is closed,
    // so a failure leaves the record active and a later call takes it again.
    if (auto r = settleReports(ctx, intentId, false, true); !r) {
      log.Error("expire freeze: settle reports", "intent_id", intentId, "err", r.error());
      continue;
    }
    DeleteBlacklistEntry(ctx, intentId);
    record.set_status(std::string(gone ? kRecordWithdrawn : kRecordExpired));
    if (auto r = SetRecord(ctx, record); !r) {
      log.Error("expire freeze: close record", "intent_id", intentId, "err", r.error());
      continue;
    }
    ctx.events().emit(gone ? "korvel.moderation.withdraw" : "korvel.moderation.expire",
                      {{"record_id", record.record_id()}, {"intent_id", intentId}});
  }
  // Counts the freezes taken, including those whose steps failed.
  return static_cast<int>(due.size());
}

}  // namespace korvel::moderation
