/*
 * Derives the ids, defaults and status groups that deal, repair and delete records share. The
 * functions keep no state and work from their arguments and the constants in the header.
 */
#include "x/storage/types/deal_records.h"

#include <fmt/format.h>

namespace korvel::storage {

namespace {

// Handles A to Z only and ignores the locale; other bytes pass through unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Delete and repair ids of one slot are the same text: "intent_1", 2, 5 gives "intent_1:2:5" for
// both, so an id alone does not tell the kind of task.
std::string ShardSlotTaskID(std::string_view intentId, int32_t segmentIndex, int32_t shardIndex) {
  return fmt::format("{}:{}:{}", intentId, segmentIndex, shardIndex);
}

}  // namespace

std::string DeleteTaskID(std::string_view intentId, int32_t segmentIndex, int32_t shardIndex) {
  return ShardSlotTaskID(intentId, segmentIndex, shardIndex);
}

std::string RepairTaskID(std::string_view intentId, int32_t segmentIndex, int32_t shardIndex) {
  return ShardSlotTaskID(intentId, segmentIndex, shardIndex);
}

std::string DrainDeleteTaskID(std::string_view repairTaskId) {
  return fmt::format("drain:{}", repairTaskId);
}

// Presence decides, not content: an encryption message with empty fields still means private.
std::string_view AccessStatusFor(const v1::Intent& intent) {
  return intent.has_encryption() ? kAccessPrivate : kAccessPublic;
}

// The default replaces the whole policy, never single fields: a policy with 3 data shards and no
// parity set stays 3 and 0.
v1::ErasurePolicy EffectiveErasure(const v1::Intent& intent) {
  if (intent.has_erasure()) return intent.erasure();
  v1::ErasurePolicy policy;
  policy.set_data_shards(kDataShards);
  policy.set_parity_shards(kParityShards);
  return policy;
}

bool IntentUnfinalized(std::string_view intentStatus) {
  return intentStatus == kIntentPending || intentStatus == kIntentUploaded ||
         intentStatus == kIntentCommitting;
}

bool HoldsCapacityReservation(std::string_view intentStatus) {
  return IntentUnfinalized(intentStatus);
}

bool IsLiveRepairStatus(std::string_view status) {
  return status == kRepairOpen || status == kRepairPending || status == kRepairClaimed;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Unequal lengths are rejected first, which also keeps b[i] in range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool ReceiptCommitmentMatchesShard(const v1::MinerReceipt& receipt) {
  return EqualFoldAscii(receipt.sector_commitment(), receipt.shard_hash());
}

}  // namespace korvel::storage
