/*
 * Builds the store keys and session ids of the economy records. A key is one prefix byte, then
 * text or a big-endian number, so byte order in the store follows the number.
 */
#include "x/storage/types/economy_records.h"

#include <fmt/format.h>

#include "util/endian.h"

namespace korvel::storage {
namespace {

Bytes prefixed(uint8_t prefix, std::string_view text) {
  Bytes key;
  key.reserve(1 + text.size());
  key.push_back(prefix);
  append(key, asBytes(text));
  return key;
}

}  // namespace

// The counter is not padded, so "session_10" sorts before "session_9" and session keys do not
// follow creation order.
std::string SessionID(uint64_t counter) { return fmt::format("session_{}", counter); }

// Braces give one byte with this value; parentheses would take it as a length.
Bytes singletonKey(uint8_t key) { return Bytes{key}; }

// The closing 0x00 keeps "m1" from also matching the buckets of "m10".
Bytes MiningRewardBucketMinerPrefix(std::string_view miner) {
  Bytes key = prefixed(kMiningRewardBucketPrefix, miner);
  key.push_back(0x00);
  return key;
}

Bytes MiningRewardBucketKey(std::string_view miner, uint64_t day) {
  Bytes key = MiningRewardBucketMinerPrefix(miner);
  putBE64(key, day);
  return key;
}

// Row 7 gives 0x5a, seven zero bytes, then 7.
Bytes EpochWeightKey(uint64_t row) {
  Bytes key{kEpochWeightPrefix};
  putBE64(key, row);
  return key;
}

Bytes UploadSessionKey(std::string_view sessionId) {
  return prefixed(kUploadSessionPrefix, sessionId);
}
Bytes KeyEnvelopeKey(std::string_view envelopeId) {
  return prefixed(kKeyEnvelopePrefix, envelopeId);
}
Bytes DataLossCompensationKey(std::string_view intentId) {
  return prefixed(kDataLossCompensationPrefix, intentId);
}
Bytes FreeProofAttemptKey(std::string_view address) {
  return prefixed(kFreeProofAttemptPrefix, address);
}
Bytes FreeAnnounceAttemptKey(std::string_view address) {
  return prefixed(kFreeAnnounceAttemptPrefix, address);
}
Bytes FreeMaintenanceAttemptKey(std::string_view address) {
  return prefixed(kFreeMaintenanceAttemptPrefix, address);
}

}  // namespace korvel::storage
