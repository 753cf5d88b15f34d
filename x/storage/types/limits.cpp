/*
 * Checks and normalizes text that users supply, looks up the miner assigned to a shard, and builds
 * and parses store keys. The validators stop at the first broken rule and return
 * ErrInvalidRequest; file names and metadata share ValidateTextLen, which counts bytes, not
 * characters. NormalizeContentType trims and folds case before it compares with fixed ASCII text.
 * VestingPruneKey and ParseVestingPruneKey must change together, because the parser finds the
 * fields by their distance from the two ends of the key.
 */
#include "x/storage/types/limits.h"

#include <fmt/format.h>

#include "util/base64.h"
#include "util/endian.h"
#include "util/quote.h"
#include "util/utf8.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and is not white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Lower case as Unicode gives it, as far as a comparison with ASCII text can tell: ASCII
// letters, plus the two non-ASCII letters whose lower case is ASCII (U+0130 → i, U+212A → k).
// Every other non-ASCII rune stays as it is and so never matches.
std::string lowerForMatch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      text.remove_prefix(1);
      continue;
    }
    DecodedRune r = decodeRune(text);
    if (r.valid && r.rune == 0x130) {
      out.push_back('i');
    } else if (r.valid && r.rune == 0x212A) {
      out.push_back('k');
    } else {
      // Invalid bytes are copied too; dropping them would let "text/plain" followed by a stray
      // 0xff match "text/plain".
      out.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

// The result points into text, so it is valid only as long as the caller's buffer.
std::string_view trimSpace(std::string_view text) {
  // A begin equal to text.size() means that no other rune than white space has been seen yet. One
  // forward pass finds both ends, since end moves past each such rune: "  a b " gives begin 2 and
  // end 5.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    DecodedRune r = decodeRune(text.substr(i));
    if (!(r.valid && isSpaceRune(r.rune))) {
      if (begin == text.size()) begin = i;
      end = i + r.width;
    }
    i += r.width;
  }
  // All white space or empty: end is still 0 here, so end - begin would not be a length.
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

Result<void> ValidateTextLen(std::string_view label, std::string_view text, size_t limit) {
  if (text.size() > limit) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "{} is {} bytes, limit {}", label, text.size(), limit));
  }
  return {};
}

Result<void> ValidateIntentFileName(std::string_view fileName, bool encrypted) {
  // The limit covers the marker and the base64 text, so a sealed name has 508 characters for
  // base64, which hold at most 381 bytes of payload.
  if (auto ok = ValidateTextLen("file_name", fileName, kMaxFileNameBytes); !ok) return ok;
  if (fileName.empty()) return {};
  // The match is case-sensitive: a name that starts with "ENC:" counts as plaintext.
  if (fileName.starts_with(kSealedNameMarker)) {
    if (!encrypted) {
      return fail(chain::wrapf(ErrInvalidRequest,
                               "file_name {} carries the sealed-name marker on a public intent",
                               quote(kSealedNameMarker)));
    }
    // The payload may be wrapped over several lines. It is decoded just to check it; the name
    // itself is not rewritten.
    auto payload = base64DecodeSkippingLineBreaks(fileName.substr(kSealedNameMarker.size()));
    if (!payload) {
      return fail(chain::wrapf(ErrInvalidRequest, "sealed file_name is not standard base64: {}",
                               payload.error().text()));
    }
    if (payload->size() < kMinSealedNamePayload) {
      return fail(chain::wrapf(ErrInvalidRequest,
                               "sealed file_name payload is {} bytes, want at least {}",
                               payload->size(), kMinSealedNamePayload));
    }
    return {};
  }
  if (encrypted) {
    return fail(chain::wrap(ErrInvalidRequest,
                            "encrypted intent must store file_name sealed, got plaintext"));
  }
  return {};
}

Result<void> ValidateMetadata(const Metadata& metadata) {
  if (metadata.size() > kMaxMetadataEntries) {
    return fail(chain::wrapf(ErrInvalidRequest, "metadata has {} entries, limit {}",
                             metadata.size(), kMaxMetadataEntries));
  }
  // Map order decides which error is reported when several entries are too long: the smallest key
  // first, and an entry's key before its value.
  for (const auto& [key, value] : metadata) {
    if (auto ok = ValidateTextLen("metadata key", key, kMaxMetadataKeyBytes); !ok) return ok;
    if (auto ok = ValidateTextLen("metadata value", value, kMaxMetadataValueBytes); !ok) {
      return ok;
    }
  }
  return {};
}

std::vector<v1::MetadataEntry> MetadataToEntries(const Metadata& metadata) {
  // std::map orders std::string keys by unsigned byte comparison already.
  std::vector<v1::MetadataEntry> entries;
  entries.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    v1::MetadataEntry& e = entries.emplace_back();
    e.set_key(key);
    e.set_value(value);
  }
  return entries;
}

std::optional<std::string> NormalizeContentType(std::string_view contentType) {
  // t and param below are views into lowered, so it has to outlive both.
  std::string lowered = lowerForMatch(trimSpace(contentType));
  std::string_view t = lowered;
  if (t.empty()) return std::string();
  if (size_t semi = t.find(';'); semi != std::string_view::npos) {
    // The whole rest after the first semicolon must be the charset parameter, so an empty rest, a
    // second parameter or blanks around the equals sign are refused.
    std::string_view param = trimSpace(t.substr(semi + 1));
    if (param != "charset=utf-8" && param != "charset=\"utf-8\"") return std::nullopt;
    t = trimSpace(t.substr(0, semi));
  }
  if (t != "text/plain") return std::nullopt;
  return std::string("text/plain");
}

std::string AssignmentFor(const v1::Intent& intent, int32_t segmentIndex, int32_t shardIndex) {
  for (const v1::StorageAssignment& a : intent.assignments()) {
    if (a.segment_index() == segmentIndex && a.shard_index() == shardIndex) {
      return a.miner_address();
    }
  }
  return {};
}

Bytes VestingPruneKey(int64_t dueDay, std::string_view miner, uint64_t bucketDay) {
  Bytes key;
  key.reserve(1 + 8 + 1 + miner.size() + 1 + 8);
  key.push_back(kVestingPrunePrefix);
  // Big-endian bytes make keys sort by due day before miner and bucket day. This holds among
  // non-negative days; -1 is eight 0xff bytes and sorts after them.
  putBEInt64(key, dueDay);
  key.push_back(0x00);
  append(key, asBytes(miner));
  key.push_back(0x00);
  putBE64(key, bucketDay);
  return key;
}

std::optional<VestingPruneEntry> ParseVestingPruneKey(BytesView key) {
  // Prefix, due day, separator, a miner of one byte, separator and bucket day make 20 bytes. The
  // size test comes first because key[0] and key[9] are read in the same condition.
  constexpr size_t kMinLen = 1 + 8 + 1 + 1 + 1 + 8;
  if (key.size() < kMinLen || key[0] != kVestingPrunePrefix || key[9] != 0x00) {
    return std::nullopt;
  }
  // Counted from the end because the miner's length is not stored: in a 20-byte key the separator
  // is at 11 and the miner is byte 10.
  const size_t tail = key.size() - 9;  // the separator before the bucket day
  if (key[tail] != 0x00 || tail <= 10) return std::nullopt;
  VestingPruneEntry entry;
  entry.dueDay = static_cast<int64_t>(loadBE64(key.data() + 1));
  entry.miner = std::string(asChars(key.subspan(10, tail - 10)));
  entry.bucketDay = loadBE64(key.data() + tail + 1);
  return entry;
}

Bytes RepairShardFailureKey(std::string_view intentId, int32_t segmentIndex, int32_t shardIndex) {
  Bytes key{kRepairShardFailurePrefix};
  // The numbers are decimal text without padding, so shard 10 sorts before shard 2.
  append(key, asBytes(fmt::format("{}:{}:{}", intentId, segmentIndex, shardIndex)));
  return key;
}

}  // namespace korvel::storage
