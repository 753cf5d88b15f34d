// The committee's governance delete and its restore of a held intent.
#include "util/quote.h"
#include "x/korvel/keeper/hold_reason.h"
#include "x/korvel/keeper/hold_records.h"
#include "x/korvel/keeper/keeper.h"
#include "x/korvel/types/errors.h"
#include "x/storage/types/deal_records.h"

namespace korvel::moderation {

// The checks come before the first write, so a refusal changes nothing. From the storage delete
// onwards a failure is returned without undoing earlier writes; the caller has to discard them.
Result<v1::ModerationRecord> Keeper::Delete(const chain::Context& ctx, std::string_view committee,
                                            std::string_view intentId,
                                            std::string_view reasonHash) const {
  if (intentId.empty() || reasonHash.empty()) {
    return fail(chain::wrap(ErrInvalidRequest, "intent_id and reason_hash are required"));
  }
  if (!committeeMatches(GetParams(ctx), committee)) {
    return fail(chain::wrap(ErrUnauthorized, "committee address mismatch"));
  }
  auto intent = storage_->GetIntent(ctx, intentId);
  if (!intent) return fail(chain::wrap(ErrIntentNotFound, intentId));
  // Also true while the storage is still terminating, so a delete already under way is not started
  // twice.
  if (intentDeleted(*intent)) return fail(ErrAlreadyDeleted);
  // The receipts are read before the storage module's delete queues their purge.
  auto shards = collectShards(ctx, intentId);
  if (!shards) return fail(shards.error());
  // Must be read before the storage delete changes the access reason and before the new record
  // replaces the old one. For a blocked intent that carried legal_hold, the intent now says
  // governance_block, and legal_hold is found in the block's record alone.
  std::string baseline = baselineReason(*this, ctx, intentId, intent->access_reason());
  if (auto r = storage_->DeleteIntentForGovernance(ctx, intentId); !r) return fail(r.error());
  auto record = newHoldRecord(ctx, kActionDelete, kRecordDeleted, committee, intentId, reasonHash,
                              std::move(baseline), *shards);
  if (auto r = SetRecord(ctx, record); !r) return fail(r.error());
  if (auto r = SetBlacklistEntry(ctx, blacklistEntryOf(record)); !r) return fail(r.error());
  // A delete agrees with the reporters: pending reports are upheld and their stakes go back.
  if (auto r = settleReports(ctx, intentId, true, true); !r) return fail(r.error());
  ctx.events().emit("korvel.moderation.delete", {{"record_id", record.record_id()},
                                                 {"intent_id", record.intent_id()},
                                                 {"committee", std::string(committee)}});
  return record;
}

// Lifts the hold described by the intent's record. The refund flag decides whether the reports
// rejected on the way get their stakes back or forfeit them.
Result<v1::ModerationRecord> Keeper::Restore(const chain::Context& ctx, std::string_view committee,
                                             std::string_view intentId, std::string_view reasonHash,
                                             bool refund) const {
  if (intentId.empty()) return fail(chain::wrap(ErrInvalidRequest, "intent_id is required"));
  if (!committeeMatches(GetParams(ctx), committee)) {
    return fail(chain::wrap(ErrUnauthorized, "committee address mismatch"));
  }
  auto record = GetRecord(ctx, intentId);
  if (!record) return fail(chain::wrap(ErrNoRecord, intentId));
  // Checked on the record before the intent is read, so a deleted intent gets this answer whatever
  // the storage module still holds.
  if (record->action() == kActionDelete) {
    return fail(chain::wrap(ErrAlreadyDeleted, "a governance delete is not reversible"));
  }
  auto intent = storage_->GetIntent(ctx, intentId);
  if (!intent) return fail(chain::wrap(ErrIntentNotFound, intentId));
  const bool live = intent->status() != storage::kIntentTerminated &&
                    intent->storage_status() != storage::kStorageDeleted &&
                    intent->storage_status() != storage::kStorageExpired;
  // A gone intent skips the hold checks and keeps its reason, but its blacklist entry, reports and
  // record are still settled below.
  if (live) {
    const std::string_view hold = holdReason(record->action());
    // The intent must carry the very hold the record set. If another reason has replaced it,
    // putting the baseline back would wipe that reason out.
    if (!hold.empty() && intent->access_reason() != hold) {
      return fail(chain::wrapf(ErrHoldMismatch, "intent {} carries {}, not the {} this record set",
                               intentId, quote(intent->access_reason()), quote(hold)));
    }
    // Reached when the record's action sets no hold, as after an earlier restore. A second restore
    // finds the action restore and an ordinary reason, and is refused here.
    if (hold.empty() && !isGovernanceReason(intent->access_reason())) {
      return fail(
          chain::wrapf(ErrNoLiftableHold, "intent {} carries no moderation hold", intentId));
    }
    intent->set_access_reason(normalizeBaseline(record->pre_access_reason()));
  }
  if (auto r = storage_->SetIntent(ctx, *intent); !r) return fail(r.error());
  DeleteBlacklistEntry(ctx, intentId);
  if (auto r = settleReports(ctx, intentId, false, refund); !r) return fail(r.error());
  // The same record is rewritten, so its id and its baseline survive the restore.
  record->set_action(std::string(kActionRestore));
  record->set_actor(std::string(committee));
  record->set_reason_hash(std::string(reasonHash));
  record->set_status(std::string(kRecordRestored));
  record->set_created_at_unix(ctx.blockTimeUnix());
  // With no expiry and neither the freeze action nor the active status, ExpireFreezes can no
  // longer take this record.
  record->set_expires_at_unix(0);
  record->set_review_deadline_unix(0);
  if (auto r = SetRecord(ctx, *record); !r) return fail(r.error());
  ctx.events().emit("korvel.moderation.restore", {{"record_id", record->record_id()},
                                                  {"intent_id", record->intent_id()},
                                                  {"committee", std::string(committee)}});
  return *record;
}

}  // namespace korvel::moderation
