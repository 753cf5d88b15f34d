/*
 * Makes an id from a kind and a SHA-256 hash over seed, height and a stored counter. Each call
 * advances the counter, so two calls with the same seed in one block still hash different texts.
 */
#include "x/storage/keeper/core/indexed_id.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/sha256.h"
#include "util/endian.h"
#include "util/hex.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {

std::string nextIndexedID(chain::KVStore& store, const chain::Context& ctx, uint8_t counterKey,
                          std::string_view kind, std::string_view seed) {
  const Bytes key = singletonKey(counterKey);
  auto raw = store.get(key);
  uint64_t value = 0;
  if (raw && !raw->empty()) {
    // Always written as 8 bytes; a shorter value reads as the number it spells.
    const size_t n = std::min<size_t>(raw->size(), 8);
    // Big-endian: the two bytes 1 and 2 read as 258, and bytes past the eighth are ignored.
    for (size_t i = 0; i < n; ++i) value = value << 8 | (*raw)[i];
  }
  // A missing or empty counter reads as 0, so the first id uses 1.
  const uint64_t counter = value + 1;
  auto be = be64(counter);
  store.set(key, be);
  const std::string text = fmt::format("{}|{}|{}", seed, ctx.height(), counter);
  return fmt::format("{}_{}", kind, hexEncode(sha256(asBytes(text))));
}

}  // namespace korvel::storage
