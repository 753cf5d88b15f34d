/*
 * Tells the access reasons set by moderation apart from those set elsewhere, and finds the reason
 * an intent had before moderation touched it. That baseline is what a restore or an expiry puts
 * back, so it must not itself be a moderation reason. The functions keep no state; the two that
 * need history read the intent's record through the keeper.
 */
#include "x/korvel/keeper/hold_reason.h"

#include "x/storage/types/deal_records.h"

namespace korvel::moderation {

bool isGovernanceReason(std::string_view reason) {
  return reason == kReasonFreeze || reason == kReasonBlock || reason == kReasonDelete;
}

// A moderation reason becomes empty: putting it back would leave the intent held with no record
// behind it.
std::string normalizeBaseline(std::string_view reason) {
  return isGovernanceReason(reason) ? std::string() : std::string(reason);
}

std::string recordedBaseline(const Keeper& k, const chain::Context& ctx,
                             std::string_view intentId) {
  auto record = k.GetRecord(ctx, intentId);
  return record ? normalizeBaseline(record->pre_access_reason()) : std::string();
}

std::string baselineReason(const Keeper& k, const chain::Context& ctx, std::string_view intentId,
                           std::string_view current) {
  // Under a hold the intent's own reason is moderation's, so the record is asked. With legal_hold
  // on the intent, legal_hold itself is the answer.
  return isGovernanceReason(current) ? recordedBaseline(k, ctx, intentId) : std::string(current);
}

std::string_view holdReason(std::string_view action) {
  if (action == kActionBlock) return kReasonBlock;
  if (action == kActionFreeze) return kReasonFreeze;
  // Actions such as delete and restore set no liftable hold; callers test for the empty view.
  return {};
}

// Covers storage that is still terminating but not storage that expired, so it is not the same
// test as the one for a gone intent.
bool storageEnded(const storage::v1::Intent& intent) {
  return intent.storage_status() == storage::kStorageDeleted ||
         intent.storage_status() == storage::kStorageTerminating;
}

bool intentDeleted(const storage::v1::Intent& intent) {
  return storageEnded(intent) || intent.access_reason() == kReasonDelete;
}

}  // namespace korvel::moderation
