/*
 * Builds and parses the byte keys under which the storage module keeps its records and indexes. A
 * few general builders each fix one layout behind a prefix byte, and the named functions only
 * choose the prefix and the order of the parts. Each general parser takes the prefix it expects
 * and returns nothing for a key of another prefix or shape, so a caller can tell a foreign key
 * from an entry. Numbers are written big-endian, which makes byte order in the store follow
 * numeric order for non-negative values. Changing a layout here would make records already stored
 * unreachable.
 */
#include "x/storage/keeper/core/keys.h"

#include "chain/keys.h"
#include "util/endian.h"

namespace korvel::storage {

// The id runs to the end of the key with no length or terminator, so it may hold any bytes. With
// prefix 0x01, "ab" becomes 01 61 62.
Bytes idKey(uint8_t prefix, std::string_view id) {
  Bytes key;
  key.reserve(1 + id.size());
  key.push_back(prefix);
  append(key, asBytes(id));
  return key;
}

// A key that is just the prefix byte parses as an empty id, not as a failure.
std::optional<std::string> parseIdKey(uint8_t prefix, BytesView key) {
  if (key.empty() || key[0] != prefix) return std::nullopt;
  return std::string(asChars(key.subspan(1)));
}

Bytes intentKey(std::string_view intentId) { return idKey(kIntentPrefix, intentId); }
Bytes minerKey(std::string_view minerAddress) { return idKey(kMinerPrefix, minerAddress); }
Bytes providerKey(std::string_view minerAddress) { return idKey(kProviderPrefix, minerAddress); }
Bytes challengeKey(std::string_view challengeId) { return idKey(kChallengePrefix, challengeId); }
Bytes proofKey(std::string_view challengeId) { return idKey(kProofPrefix, challengeId); }
Bytes repairTaskKey(std::string_view taskId) { return idKey(kRepairTaskPrefix, taskId); }
Bytes collectionKey(std::string_view collectionId) {
  return idKey(kCollectionPrefix, collectionId);
}
Bytes dataRecordKey(std::string_view recordId) { return idKey(kDataRecordPrefix, recordId); }
Bytes pendingCountKey(std::string_view owner) { return idKey(kPendingCountPrefix, owner); }
Bytes pendingBytesKey(std::string_view owner) { return idKey(kPendingBytesPrefix, owner); }
Bytes deleteTaskKey(std::string_view taskId) { return idKey(kDeleteTaskPrefix, taskId); }
Bytes purgeProgressKey(std::string_view intentId) { return idKey(kPurgeProgressPrefix, intentId); }
Bytes pendingDutyTxKey(std::string_view signer) { return idKey(kPendingDutyTxPrefix, signer); }

Bytes receiptKey(std::string_view intentId, int32_t segmentIndex, int32_t shardIndex) {
  Bytes key;
  key.reserve(1 + intentId.size() + 1 + 8);
  key.push_back(kReceiptPrefix);
  append(key, asBytes(intentId));
  // The zero byte ends the id, so the receipts of "ab" can be scanned without meeting those of
  // "abc".
  key.push_back(0x00);
  // The cast keeps the bit pattern, so -1 is stored as ffffffff and sorts after the non-negative
  // indexes.
  putBE32(key, static_cast<uint32_t>(segmentIndex));
  putBE32(key, static_cast<uint32_t>(shardIndex));
  return key;
}

std::optional<ReceiptKeyParts> parseReceiptKey(BytesView key) {
  if (key.size() < 1 + 1 + 8 || key[0] != kReceiptPrefix) return std::nullopt;
  // The last 9 bytes have a fixed form, so the separator is found from the end. For id "ab" the
  // key has 1 + 2 + 1 + 8 = 12 bytes, which puts the separator at 3 and the id in bytes 1 and 2.
  const size_t sep = key.size() - 9;
  if (key[sep] != 0x00) return std::nullopt;
  BytesView id = key.subspan(1, sep - 1);
  // A zero byte inside the id is refused, so the separator is also the first zero after the
  // prefix.
  for (uint8_t b : id) {
    if (b == 0x00) return std::nullopt;
  }
  return ReceiptKeyParts{std::string(asChars(id)), loadBE32(key.data() + sep + 1),
                         loadBE32(key.data() + sep + 5)};
}

// The first text must not contain 0x00, because the parser splits at the first one; the second
// may.
Bytes pairKey(uint8_t prefix, std::string_view first, std::string_view second) {
  const uint8_t p[] = {prefix};
  return chain::joinKey(p, {first, second});
}

std::optional<std::pair<std::string, std::string>> parsePairKey(uint8_t prefix, BytesView key) {
  if (key.empty() || key[0] != prefix) return std::nullopt;
  BytesView rest = key.subspan(1);
  // With "a", 0x00, "b", 0x00, "c" after the prefix, the result is "a" and the rest "b", 0x00,
  // "c". Either part may be empty, but a key without a zero byte is refused.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == 0x00) {
      return std::pair(std::string(asChars(rest.first(i))),
                       std::string(asChars(rest.subspan(i + 1))));
    }
  }
  return std::nullopt;
}

// In these pair keys the first text is the one to list by: scanning prefix, collection id and 0x00
// finds that collection's records.
Bytes collectionRecordKey(std::string_view collectionId, std::string_view recordId) {
  return pairKey(kCollectionRecordPrefix, collectionId, recordId);
}
Bytes userCollectionKey(std::string_view user, std::string_view collectionId) {
  return pairKey(kUserCollectionPrefix, user, collectionId);
}
Bytes minerDeleteTaskKey(std::string_view miner, std::string_view taskId) {
  return pairKey(kMinerDeleteTaskPrefix, miner, taskId);
}
Bytes userSessionKey(std::string_view user, std::string_view sessionId) {
  return pairKey(kUserSessionPrefix, user, sessionId);
}
Bytes sessionClientRefKey(std::string_view user, std::string_view clientRef) {
  return pairKey(kSessionClientRefPrefix, user, clientRef);
}
Bytes agentSessionKey(std::string_view agent, std::string_view sessionId) {
  return pairKey(kAgentSessionPrefix, agent, sessionId);
}
Bytes delegatedRevocationKey(std::string_view first, std::string_view second) {
  return pairKey(kDelegatedRevocationPrefix, first, second);
}

// The time stands before the id, so entries under one prefix sort by due time and then by id.
Bytes timeIndexKey(uint8_t prefix, int64_t dueUnix, std::string_view id) {
  const uint8_t p[] = {prefix};
  return chain::timeQueueKey(p, dueUnix, id);
}

std::optional<TimeIndexEntry> parseTimeIndexKey(uint8_t prefix, BytesView key) {
  if (key.empty() || key[0] != prefix) return std::nullopt;
  // The 1 skips the prefix byte, which has already been checked above.
  auto e = chain::parseTimeQueueKey(key, 1);
  if (!e) return std::nullopt;
  return TimeIndexEntry{e->timeUnix, std::move(e->id)};
}

Bytes uploadDeadlineKey(int64_t deadlineUnix, std::string_view intentId) {
  return timeIndexKey(kUploadDeadlinePrefix, deadlineUnix, intentId);
}
Bytes billingExpiryKey(int64_t expiresUnix, std::string_view intentId) {
  return timeIndexKey(kBillingExpiryPrefix, expiresUnix, intentId);
}
Bytes retentionKey(int64_t deleteAtUnix, std::string_view intentId) {
  return timeIndexKey(kRetentionPrefix, deleteAtUnix, intentId);
}
Bytes deleteTaskDeadlineKey(int64_t deadlineUnix, std::string_view taskId) {
  return timeIndexKey(kDeleteTaskDeadlinePrefix, deadlineUnix, taskId);
}
Bytes minerFeeReleaseKey(int64_t releaseUnix, std::string_view intentId) {
  return timeIndexKey(kMinerFeeReleasePrefix, releaseUnix, intentId);
}
Bytes challengeDeadlineKey(int64_t deadlineUnix, std::string_view challengeId) {
  return timeIndexKey(kChallengeDeadlinePrefix, deadlineUnix, challengeId);
}
Bytes repairDeadlineKey(int64_t deadlineUnix, std::string_view taskId) {
  return timeIndexKey(kRepairDeadlinePrefix, deadlineUnix, taskId);
}
Bytes permanentSubsidyKey(int64_t subsidyUnix, std::string_view intentId) {
  return timeIndexKey(kPermanentSubsidyPrefix, subsidyUnix, intentId);
}

// No separator is needed because the time always takes 8 bytes, so the text starts at byte 9.
Bytes timeTailKey(uint8_t prefix, int64_t timeUnix, std::string_view tail) {
  Bytes key;
  key.reserve(1 + 8 + tail.size());
  key.push_back(prefix);
  putBEInt64(key, timeUnix);
  append(key, asBytes(tail));
  return key;
}

std::optional<TimeIndexEntry> parseTimeTailKey(uint8_t prefix, BytesView key) {
  // Nine bytes are the prefix and the time; a key of just that length has an empty text.
  if (key.size() < 9 || key[0] != prefix) return std::nullopt;
  // The time is loaded as unsigned and cast back, which restores negative values too. The entry
  // type is shared with the time indexes although the key form differs.
  return TimeIndexEntry{static_cast<int64_t>(loadBE64(key.data() + 1)),
                        std::string(asChars(key.subspan(9)))};
}

Bytes minerRedeemKey(int64_t redeemUnix, std::string_view minerAddress) {
  return timeTailKey(kMinerRedeemPrefix, redeemUnix, minerAddress);
}
Bytes sessionExpiryKey(int64_t expiresUnix, std::string_view sessionId) {
  return timeTailKey(kSessionExpiryPrefix, expiresUnix, sessionId);
}

// Big-endian order matters for range scans: 255 ends in 00 ff and sorts before 256, which ends in
// 01 00.
Bytes numberKey(uint8_t prefix, uint64_t n) {
  Bytes key{prefix};
  putBE64(key, n);
  return key;
}

std::optional<uint64_t> parseNumberKey(uint8_t prefix, BytesView key) {
  // The length must match exactly, so a longer key under the same prefix is not read as a number.
  if (key.size() != 9 || key[0] != prefix) return std::nullopt;
  return loadBE64(key.data() + 1);
}

Bytes networkCapacityDayKey(uint64_t day) { return numberKey(kNetworkCapacityDayPrefix, day); }
Bytes deliveryReportHourKey(uint64_t hour) { return numberKey(kDeliveryReportHourPrefix, hour); }

}  // namespace korvel::storage
