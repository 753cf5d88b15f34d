// Operators' freezes and the committee's blocks, and the shard lists both record.
#include <algorithm>

#include "util/saturating.h"
#include "x/korvel/keeper/hold_reason.h"
#include "x/korvel/keeper/hold_records.h"
#include "x/korvel/keeper/keeper.h"
#include "x/korvel/types/errors.h"
#include "x/korvel/types/params.h"
#include "x/storage/types/deal_records.h"

namespace korvel::moderation {

namespace {

// Skips empty values because a receipt may carry a hash without a cid, or the reverse.
void appendNew(std::vector<std::string>& list, const std::string& value) {
  if (value.empty() || std::find(list.begin(), list.end(), value) != list.end()) return;
  list.push_back(value);
}

}  // namespace

// Walks the intent's receipts once and fills both lists. They are deduplicated and sorted
// separately, so position i in hashes and position i in cids need not belong to the same shard.
Result<ShardLists> Keeper::collectShards(const chain::Context& ctx,
                                         std::string_view intentId) const {
  ShardLists out;
  auto walk =
      storage_->IterateIntentReceipts(ctx, intentId, [&](const storage::v1::MinerReceipt& rc) {
        appendNew(out.hashes, rc.shard_hash());
        appendNew(out.cids, rc.shard_cid());
        // False lets the walk go on to the next receipt.
        return false;
      });
  if (!walk) return fail(walk.error());
  // Sorting makes the stored lists independent of the order in which receipts are visited.
  std::sort(out.hashes.begin(), out.hashes.end());
  std::sort(out.cids.begin(), out.cids.end());
  return out;
}

// The first check that fails picks the error code, so the order of the checks is visible to
// callers. Writing starts after the checks and the shard walk have passed: first the intent's
// access reason, then the record, then the blacklist entry made from that record.
Result<v1::ModerationRecord> Keeper::Freeze(const chain::Context& ctx, std::string_view op,
                                            std::string_view intentId, std::string_view reasonHash,
                                            int64_t expiresAtUnix) const {
  if (intentId.empty() || reasonHash.empty()) {
    return fail(chain::wrap(ErrInvalidRequest, "intent_id and reason_hash are required"));
  }
  const auto params = GetParams(ctx);
  if (!OperatorAllowed(params, op, kPermissionFreeze)) {
    return fail(chain::wrap(ErrUnauthorized, "operator lacks the freeze permission"));
  }
  auto intent = storage_->GetIntent(ctx, intentId);
  if (!intent) return fail(chain::wrap(ErrIntentNotFound, intentId));
  if (storageEnded(*intent)) return fail(ErrAlreadyDeleted);
  const int64_t now = ctx.blockTimeUnix();
  const int64_t ttl = params.freeze_ttl_seconds();
  // The record is looked at before the access reason, so an intent with a delete record and a
  // block reason answers "already deleted" rather than "already blocked".
  if (auto rec = GetRecord(ctx, intentId)) {
    if (rec->action() == kActionDelete) return fail(ErrAlreadyDeleted);
    if (rec->action() == kActionBlock && rec->status() == kRecordBlocked) {
      return fail(ErrAlreadyBlocked);
    }
    // The stored status decides, not the clock: a freeze past its expiry still refuses a new one
    // while its record says active.
    if (rec->action() == kActionFreeze && rec->status() == kRecordActive) {
      return fail(chain::wrapf(ErrAlreadyFrozen, "intent {} is frozen until unix {}", intentId,
                               rec->expires_at_unix()));
    }
    // The cooldown lasts one ttl beyond the old expiry, using the ttl in force now. With an expiry
    // of 1000 and a ttl of 600, a freeze at 1599 is refused and one at 1600 goes on.
    if (rec->action() == kActionFreeze && rec->status() == kRecordExpired &&
        now < saturatingAdd(rec->expires_at_unix(), ttl)) {
      return fail(chain::wrapf(ErrFreezeCooldown,
                               "intent {} was frozen until unix {}; a new freeze must wait out "
                               "the cooldown (unix {}) - a longer takedown is a committee decision",
                               intentId, rec->expires_at_unix(),
                               saturatingAdd(rec->expires_at_unix(), ttl)));
    }
  }
  // Catches a block reason on an intent that has no block record to show for it.
  if (intent->access_reason() == kReasonBlock) return fail(ErrAlreadyBlocked);
  const int64_t expiry = expiresAtUnix == 0 ? saturatingAdd(now, ttl) : expiresAtUnix;
  // Negative times given by the caller end here too.
  if (expiry <= now) {
    return fail(chain::wrap(ErrInvalidRequest, "expires_at_unix must be in the future"));
  }
  // With now at 1000 and a ttl of 600, an expiry of 1600 passes and 1601 is refused.
  if (expiry > saturatingAdd(now, ttl)) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "freeze expiry is {} seconds out, beyond freeze_ttl_seconds ({}); a "
                             "longer takedown is a committee decision",
                             expiry - now, ttl));
  }
  auto shards = collectShards(ctx, intentId);
  if (!shards) return fail(shards.error());
  // Must be read before the next line overwrites the access reason, or the reason to put back
  // later would be lost.
  std::string baseline = baselineReason(*this, ctx, intentId, intent->access_reason());
  intent->set_access_reason(std::string(kReasonFreeze));
  if (auto r = storage_->SetIntent(ctx, *intent); !r) return fail(r.error());
  auto record = newHoldRecord(ctx, kActionFreeze, kRecordActive, op, intentId, reasonHash,
                              std::move(baseline), *shards);
  // Both times have to be set before SetRecord and blacklistEntryOf, since the expiry index and
  // the blacklist entry are made from the record's values.
  record.set_expires_at_unix(expiry);
  record.set_review_deadline_unix(saturatingAdd(now, params.review_window_seconds()));
  if (auto r = SetRecord(ctx, record); !r) return fail(r.error());
  if (auto r = SetBlacklistEntry(ctx, blacklistEntryOf(record)); !r) return fail(r.error());
  ctx.events().emit("korvel.moderation.freeze", {{"record_id", record.record_id()},
                                                 {"intent_id", record.intent_id()},
                                                 {"operator", std::string(op)},
                                                 {"reason_hash", std::string(reasonHash)},
                                                 {"expires_at_unix", std::to_string(expiry)}});
  return record;
}

// Unlike Freeze, this does not consult the moderation record for a refusal, so a frozen intent can
// be blocked and the block's record replaces the freeze's. Storage state and access reason alone
// decide.
Result<v1::ModerationRecord> Keeper::Block(const chain::Context& ctx, std::string_view committee,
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
  if (storageEnded(*intent)) return fail(ErrAlreadyDeleted);
  if (intent->access_reason() == kReasonBlock) return fail(ErrAlreadyBlocked);
  auto shards = collectShards(ctx, intentId);
  if (!shards) return fail(shards.error());
  // Over a freeze the current reason is the freeze's own text, so the baseline has to come from
  // the recorded one.
  std::string baseline = baselineReason(*this, ctx, intentId, intent->access_reason());
  intent->set_access_reason(std::string(kReasonBlock));
  if (auto r = storage_->SetIntent(ctx, *intent); !r) return fail(r.error());
  // The expiry stays zero, so a block does not lapse with time.
  auto record = newHoldRecord(ctx, kActionBlock, kRecordBlocked, committee, intentId, reasonHash,
                              std::move(baseline), *shards);
  if (auto r = SetRecord(ctx, record); !r) return fail(r.error());
  if (auto r = SetBlacklistEntry(ctx, blacklistEntryOf(record)); !r) return fail(r.error());
  // A block counts as agreement with the reports: the pending ones are upheld and their stakes
  // refunded. An error here fails the whole call.
  if (auto r = settleReports(ctx, intentId, true, true); !r) return fail(r.error());
  ctx.events().emit("korvel.moderation.block", {{"record_id", record.record_id()},
                                                {"intent_id", record.intent_id()},
                                                {"committee", std::string(committee)},
                                                {"reason_hash", std::string(reasonHash)}});
  return record;
}

}  // namespace korvel::moderation
