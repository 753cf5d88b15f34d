#pragma once
// Limits and normal forms of the text users put on chain (file names, content types,
// collection metadata), the shard-to-miner lookup of an intent, and two store keys whose
// layout is fixed here: the vesting prune queue and the per-shard repair failure counter.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::storage {

inline constexpr size_t kMaxFileNameBytes = 512;
inline constexpr size_t kMaxMetadataEntries = 32;
inline constexpr size_t kMaxMetadataKeyBytes = 64;
inline constexpr size_t kMaxMetadataValueBytes = 512;
inline constexpr std::string_view kSealedNameMarker = "enc:";
inline constexpr size_t kMinSealedNamePayload = 28;

inline constexpr uint8_t kVestingPrunePrefix = 0x53;
inline constexpr uint8_t kRepairShardFailurePrefix = 0x39;

using Metadata = std::map<std::string, std::string>;

// ErrInvalidRequest wrapped with "<label> is <n> bytes, limit <limit>" when text is longer than
// limit bytes.
Result<void> ValidateTextLen(std::string_view label, std::string_view text, size_t limit);

// A public intent's name must not carry the sealed-name marker; an encrypted intent's name, when
// not empty, must be sealed: "enc:" and standard base64 of at least 28 bytes.
Result<void> ValidateIntentFileName(std::string_view fileName, bool encrypted);

// At most 32 entries, keys of at most 64 bytes, values of at most 512.
Result<void> ValidateMetadata(const Metadata& metadata);

// The stored form of a metadata map: one entry per key, ascending byte order.
std::vector<v1::MetadataEntry> MetadataToEntries(const Metadata& metadata);

// The one content type a text intent may carry: "text/plain", in any case, optionally with the
// parameter charset=utf-8 (value quoted or not). "" (no content type) is accepted as "";
// anything else gives nullopt.
std::optional<std::string> NormalizeContentType(std::string_view contentType);

// The miner of the first assignment at these coordinates, or "".
std::string AssignmentFor(const v1::Intent& intent, int32_t segmentIndex, int32_t shardIndex);

struct VestingPruneEntry {
  int64_t dueDay = 0;
  std::string miner;
  uint64_t bucketDay = 0;
  bool operator==(const VestingPruneEntry&) const = default;
};

// 0x53, due day (BE 64), 0x00, miner address text, 0x00, bucket day (BE 64).
Bytes VestingPruneKey(int64_t dueDay, std::string_view miner, uint64_t bucketDay);
// nullopt for a key that does not have that layout or names no miner.
std::optional<VestingPruneEntry> ParseVestingPruneKey(BytesView key);

// 0x39 followed by "<intent id>:<segment>:<shard>".
Bytes RepairShardFailureKey(std::string_view intentId, int32_t segmentIndex, int32_t shardIndex);

// Leading and trailing white space removed (Unicode White_Space, as user text may carry it).
std::string_view trimSpace(std::string_view text);

}  // namespace korvel::storage
