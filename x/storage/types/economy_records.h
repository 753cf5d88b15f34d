#pragma once
// Rules of the economy, epoch and session records: their ids, status texts and store keys.
// (Epoch ids, "epoch_" and the index, are EpochID in miner_records.h.)

#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace korvel::storage {

// UploadSession.status.
inline constexpr std::string_view kSessionActive = "active";
inline constexpr std::string_view kSessionClosed = "closed";
inline constexpr std::string_view kSessionExpired = "expired";
inline constexpr std::string_view kSessionCancelled = "cancelled";

// Id prefixes of key envelopes and shares.
inline constexpr std::string_view kEnvelopeIdPrefix = "env_";
inline constexpr std::string_view kShareIdPrefix = "share_";

// PasscodeKDF.name values the key-envelope handlers know.
inline constexpr std::string_view kKdfPbkdf2 = "pbkdf2";
inline constexpr std::string_view kKdfArgon2 = "argon2";

// Store prefixes of the records.
inline constexpr uint8_t kRewardPoolsKey = 0x11;
inline constexpr uint8_t kEmissionYearStateKey = 0x66;
inline constexpr uint8_t kSolvencyBaselineKey = 0x3f;
inline constexpr uint8_t kEpochKey = 0x14;
inline constexpr uint8_t kEpochMiningBudgetKey = 0x20;
inline constexpr uint8_t kMiningRewardBucketPrefix = 0x21;
inline constexpr uint8_t kEpochWeightPrefix = 0x5a;
inline constexpr uint8_t kEpochDistributionKey = 0x5b;
inline constexpr uint8_t kUploadSessionPrefix = 0x54;
inline constexpr uint8_t kKeyEnvelopePrefix = 0x0b;
inline constexpr uint8_t kDataLossCompensationPrefix = 0x5c;
inline constexpr uint8_t kFreeProofAttemptPrefix = 0x50;
inline constexpr uint8_t kFreeAnnounceAttemptPrefix = 0x5d;
inline constexpr uint8_t kFreeMaintenanceAttemptPrefix = 0x64;

// "session_" and the session counter.
std::string SessionID(uint64_t counter);

// The one-byte key of a single record (reward pools, emission year, solvency baseline, epoch,
// epoch mining budget, epoch distribution).
Bytes singletonKey(uint8_t key);

// 0x21, miner address, 0x00, day (BE 64): a miner's buckets sort by day.
Bytes MiningRewardBucketKey(std::string_view miner, uint64_t day);
// 0x21, miner address, 0x00: every bucket of one miner.
Bytes MiningRewardBucketMinerPrefix(std::string_view miner);

// 0x5a and the row number (BE 64).
Bytes EpochWeightKey(uint64_t row);

// prefix byte followed by the text with no separator.
Bytes UploadSessionKey(std::string_view sessionId);
Bytes KeyEnvelopeKey(std::string_view envelopeId);
Bytes DataLossCompensationKey(std::string_view intentId);
Bytes FreeProofAttemptKey(std::string_view address);
Bytes FreeAnnounceAttemptKey(std::string_view address);
Bytes FreeMaintenanceAttemptKey(std::string_view address);

}  // namespace korvel::storage
