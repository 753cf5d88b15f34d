/*
 * Turns outside identifiers into file-name keys by trimming them and checking each character
 * against a fixed alphabet. An empty result means refusal, and callers must test for it before
 * building a path.
 */
#include "cmd/korvel-miner/store/shard_names.h"
#include "util/trim.h"

namespace korvel::miner {

namespace {

constexpr size_t kMaxShardKey = 128;
constexpr size_t kMaxIntentKey = 96;


}  // namespace

std::string shardKey(std::string_view shardHash) {
  std::string_view s = trimAsciiSpace(shardHash);
  // Only a lower-case prefix goes, before the length check: " 0xAB " gives "ab", while "0XAB" is
  // refused at the X.
  if (s.starts_with("0x")) s.remove_prefix(2);
  if (s.empty() || s.size() > kMaxShardKey) return {};
  std::string key(s);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return {};
  }
  return key;
}

std::string intentKey(std::string_view intentId) {
  const std::string_view s = trimAsciiSpace(intentId);
  if (s.empty() || s.size() > kMaxIntentKey || s == "." || s == "..") return {};
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return {};
  }
  return std::string(s);
}

}  // namespace korvel::miner
