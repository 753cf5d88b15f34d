#pragma once
// The storage module's store layout: every prefix byte, and one key builder with its parser per
// raw key form. Keys of records that x/storage/types already lays out (singletons, mining reward
// buckets, epoch weights, upload sessions, key envelopes, data-loss compensations, free quota
// attempts, the vesting prune queue and the repair failure counter) are built by those helpers
// and only listed here; the index collections' keys come from their key codecs (indexes.h).
//
// Forms: text after the prefix; texts joined by 0x00; prefix + BE64 time + 0x00 + id (time
// indexes, ascending by due time); prefix + BE64 + text without separator; prefix + BE64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/limits.h"

namespace korvel::storage {

// Records keyed by their id (text after the prefix).
inline constexpr uint8_t kIntentPrefix = 0x01;
inline constexpr uint8_t kMinerPrefix = 0x02;
inline constexpr uint8_t kProviderPrefix = 0x03;
inline constexpr uint8_t kChallengePrefix = 0x06;
inline constexpr uint8_t kProofPrefix = 0x07;
inline constexpr uint8_t kRepairTaskPrefix = 0x09;
inline constexpr uint8_t kCollectionPrefix = 0x0a;
// 0x0b key envelopes: kKeyEnvelopePrefix (types).
inline constexpr uint8_t kDataRecordPrefix = 0x0d;
inline constexpr uint8_t kPendingCountPrefix = 0x35;
inline constexpr uint8_t kPendingBytesPrefix = 0x36;
// 0x39 per-shard repair failures: kRepairShardFailurePrefix (types).
inline constexpr uint8_t kDeleteTaskPrefix = 0x3b;
inline constexpr uint8_t kPurgeProgressPrefix = 0x4c;
// 0x50, 0x5d, 0x64 free quota attempts; 0x54 upload sessions; 0x5c data-loss compensation (types).
inline constexpr uint8_t kPendingDutyTxPrefix = 0x63;

// The receipt key: 0x04, intent id, 0x00, BE32 segment, BE32 shard.
inline constexpr uint8_t kReceiptPrefix = 0x04;

// Two texts joined by 0x00.
inline constexpr uint8_t kCollectionRecordPrefix = 0x0e;  // collection id, record id
inline constexpr uint8_t kUserCollectionPrefix = 0x0f;    // user, collection id
inline constexpr uint8_t kMinerDeleteTaskPrefix = 0x3c;   // miner, task id
inline constexpr uint8_t kUserSessionPrefix = 0x56;       // user, session id
inline constexpr uint8_t kSessionClientRefPrefix = 0x59;  // user, client reference
inline constexpr uint8_t kAgentSessionPrefix = 0x5e;      // agent, session id
inline constexpr uint8_t kDelegatedRevocationPrefix = 0x67;
// 0x21 mining reward buckets (miner, 0x00, BE64 day) and 0x53 the vesting prune queue: types.

// Singletons (the prefix byte alone is the key; singletonKey of types builds it).
inline constexpr uint8_t kParamsKey = 0x10;
// 0x11 reward pools, 0x14 open epoch, 0x20 epoch mining budget, 0x3f solvency baseline,
// 0x5b epoch distribution, 0x66 emission year state: types.
inline constexpr uint8_t kIntentCounterKey = 0x12;
inline constexpr uint8_t kCollectionCounterKey = 0x15;
inline constexpr uint8_t kRecordCounterKey = 0x16;
inline constexpr uint8_t kTokenomicsMarkerKey = 0x17;
inline constexpr uint8_t kFoundationAddressKey = 0x18;
inline constexpr uint8_t kRetrievalAddressKey = 0x19;
inline constexpr uint8_t kTokensReleasedKey = 0x1a;
inline constexpr uint8_t kAirdropAddressKey = 0x1b;
inline constexpr uint8_t kFoundationMigrationKey = 0x1c;
inline constexpr uint8_t kSolvencyLedgerVersionKey = 0x41;
inline constexpr uint8_t kReceiptCommitmentMigrationKey = 0x42;
inline constexpr uint8_t kEmissionRampStartKey = 0x44;
inline constexpr uint8_t kContentPinningMigrationKey = 0x49;
inline constexpr uint8_t kCancellationFeeMigrationKey = 0x4b;
inline constexpr uint8_t kPendingReleaseMigrationKey = 0x4d;
inline constexpr uint8_t kReservedAssignmentsMigrationKey = 0x4e;
inline constexpr uint8_t kSlashPolicyMigrationKey = 0x4f;
inline constexpr uint8_t kVestingLiabilityKey = 0x51;
inline constexpr uint8_t kVestingLiabilityBuiltKey = 0x52;
inline constexpr uint8_t kSessionCounterKey = 0x55;
inline constexpr uint8_t kAllowanceFromKey = 0x58;
inline constexpr uint8_t kGasAgentMigrationKey = 0x5f;
inline constexpr uint8_t kNetworkStoredWeightKey = 0x60;
inline constexpr uint8_t kAuditWeightKey = 0x61;
inline constexpr uint8_t kChallengeGenStateKey = 0x62;
inline constexpr uint8_t kEmissionDecayAnchorKey = 0x65;
inline constexpr uint8_t kProbeGenStateKey = 0x68;
inline constexpr uint8_t kDeliveryHealthMigrationKey = 0x6a;

// Time indexes: prefix, BE64 due time, 0x00, id.
inline constexpr uint8_t kUploadDeadlinePrefix = 0x32;
inline constexpr uint8_t kBillingExpiryPrefix = 0x33;
inline constexpr uint8_t kDeleteTaskDeadlinePrefix = 0x3d;
inline constexpr uint8_t kMinerFeeReleasePrefix = 0x40;
inline constexpr uint8_t kChallengeDeadlinePrefix = 0x46;
inline constexpr uint8_t kRepairDeadlinePrefix = 0x47;
inline constexpr uint8_t kRetentionPrefix = 0x48;
inline constexpr uint8_t kPermanentSubsidyPrefix = 0x4a;

// prefix, BE64 time, then the text with no separator.
inline constexpr uint8_t kMinerRedeemPrefix = 0x45;
inline constexpr uint8_t kSessionExpiryPrefix = 0x57;

// prefix, BE64 number (day, hour); 0x5a epoch weights (types) has the same form.
inline constexpr uint8_t kNetworkCapacityDayPrefix = 0x43;
inline constexpr uint8_t kDeliveryReportHourPrefix = 0x69;

// The typed index collections. receiptsByMiner keeps 0x2c, whose raw keys are the drain
// cursor. 0x20 and 0x21 are also the epoch mining budget (the bare key 0x20) and the mining
// reward buckets (0x21, miner, 0x00, BE64 day), whose readers scan all of 0x21. So 0x20 holds
// receiptOrdinals, read and written by exact key only, whose keys are never the bare 0x20; and
// 0x21 holds receiptSequence, whose only key is the bare 0x21: no bucket key takes that form,
// the bucket scans that read key shapes pass over it, and the one that only decodes values
// cannot decode its 8-byte big-endian value (a leading 0x00 is protobuf field number 0 while
// fewer than 2^56 ordinals exist).
inline constexpr uint8_t kReceiptOrdinalsPrefix = 0x20;
inline constexpr uint8_t kReceiptSequenceKey = 0x21;
inline constexpr uint8_t kIntentsByUserPrefix = 0x22;
inline constexpr uint8_t kIntentsByFileRootPrefix = 0x23;
inline constexpr uint8_t kReceiptsByIntentPrefix = 0x24;
inline constexpr uint8_t kReceiptsByShardPrefix = 0x25;
inline constexpr uint8_t kReceiptsByOrdinalPrefix = 0x26;
inline constexpr uint8_t kReceiptSegmentsPrefix = 0x27;
inline constexpr uint8_t kMinerShardRefsPrefix = 0x28;
inline constexpr uint8_t kChallengesByEpochPrefix = 0x29;
inline constexpr uint8_t kChallengesByMinerPrefix = 0x2a;
inline constexpr uint8_t kReservedIntentsPrefix = 0x2b;
inline constexpr uint8_t kReceiptsByMinerPrefix = 0x2c;
inline constexpr uint8_t kDrainingMinersPrefix = 0x2e;
inline constexpr uint8_t kDrainTasksByMinerPrefix = 0x2f;
inline constexpr uint8_t kEnvelopesByIntentPrefix = 0x30;
inline constexpr uint8_t kEnvelopesBySharePrefix = 0x31;

// --- prefix + id ---
Bytes idKey(uint8_t prefix, std::string_view id);
// The id of a key of that prefix; nothing for another prefix.
std::optional<std::string> parseIdKey(uint8_t prefix, BytesView key);

Bytes intentKey(std::string_view intentId);
Bytes minerKey(std::string_view minerAddress);
Bytes providerKey(std::string_view minerAddress);
Bytes challengeKey(std::string_view challengeId);
Bytes proofKey(std::string_view challengeId);
Bytes repairTaskKey(std::string_view taskId);
Bytes collectionKey(std::string_view collectionId);
Bytes dataRecordKey(std::string_view recordId);
Bytes pendingCountKey(std::string_view owner);
Bytes pendingBytesKey(std::string_view owner);
Bytes deleteTaskKey(std::string_view taskId);
Bytes purgeProgressKey(std::string_view intentId);
Bytes pendingDutyTxKey(std::string_view signer);

// --- receipts ---
Bytes receiptKey(std::string_view intentId, int32_t segmentIndex, int32_t shardIndex);
struct ReceiptKeyParts {
  std::string intentId;
  uint32_t segment = 0;
  uint32_t shard = 0;
  bool operator==(const ReceiptKeyParts&) const = default;
};
// 0x04, an id without 0x00, 0x00 and exactly 8 more bytes.
std::optional<ReceiptKeyParts> parseReceiptKey(BytesView key);

// --- two texts joined by 0x00 ---
Bytes pairKey(uint8_t prefix, std::string_view first, std::string_view second);
// Split at the first 0x00 after the prefix.
std::optional<std::pair<std::string, std::string>> parsePairKey(uint8_t prefix, BytesView key);

Bytes collectionRecordKey(std::string_view collectionId, std::string_view recordId);
Bytes userCollectionKey(std::string_view user, std::string_view collectionId);
Bytes minerDeleteTaskKey(std::string_view miner, std::string_view taskId);
Bytes userSessionKey(std::string_view user, std::string_view sessionId);
Bytes sessionClientRefKey(std::string_view user, std::string_view clientRef);
Bytes agentSessionKey(std::string_view agent, std::string_view sessionId);
Bytes delegatedRevocationKey(std::string_view first, std::string_view second);

// --- time indexes ---
Bytes timeIndexKey(uint8_t prefix, int64_t dueUnix, std::string_view id);
struct TimeIndexEntry {
  int64_t dueUnix = 0;
  std::string id;
  bool operator==(const TimeIndexEntry&) const = default;
};
// Keys of that prefix at least 10 bytes long with 0x00 at byte 9; nothing otherwise.
std::optional<TimeIndexEntry> parseTimeIndexKey(uint8_t prefix, BytesView key);

Bytes uploadDeadlineKey(int64_t deadlineUnix, std::string_view intentId);
Bytes billingExpiryKey(int64_t expiresUnix, std::string_view intentId);
Bytes retentionKey(int64_t deleteAtUnix, std::string_view intentId);
Bytes deleteTaskDeadlineKey(int64_t deadlineUnix, std::string_view taskId);
Bytes minerFeeReleaseKey(int64_t releaseUnix, std::string_view intentId);
Bytes challengeDeadlineKey(int64_t deadlineUnix, std::string_view challengeId);
Bytes repairDeadlineKey(int64_t deadlineUnix, std::string_view taskId);
Bytes permanentSubsidyKey(int64_t subsidyUnix, std::string_view intentId);

// --- BE64 time, then text ---
Bytes timeTailKey(uint8_t prefix, int64_t timeUnix, std::string_view tail);
// Keys of that prefix at least 9 bytes long.
std::optional<TimeIndexEntry> parseTimeTailKey(uint8_t prefix, BytesView key);

Bytes minerRedeemKey(int64_t redeemUnix, std::string_view minerAddress);
Bytes sessionExpiryKey(int64_t expiresUnix, std::string_view sessionId);

// --- BE64 number ---
Bytes numberKey(uint8_t prefix, uint64_t n);
// Keys of that prefix exactly 9 bytes long.
std::optional<uint64_t> parseNumberKey(uint8_t prefix, BytesView key);

Bytes networkCapacityDayKey(uint64_t day);
Bytes deliveryReportHourKey(uint64_t hour);

}  // namespace korvel::storage
