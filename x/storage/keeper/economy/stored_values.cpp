/*
 * Reads and writes single amounts and times in the module store, turning unusable stored data into
 * 0 instead of an error.
 */
#include "x/storage/keeper/economy/stored_values.h"

#include "util/endian.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {

math::Int readDecimalAmount(const Keeper& keeper, const chain::Context& ctx, uint8_t key) {
  auto raw = keeper.store(ctx).get(singletonKey(key));
  if (!raw) return math::Int();
  auto value = math::Int::fromString(asChars(*raw));
  if (!value || value->isNegative()) return math::Int();
  return *value;
}

void writeDecimalAmount(const Keeper& keeper, const chain::Context& ctx, uint8_t key,
                        const math::Int& amount) {
  // Clamped to match the reader, which turns negative text into 0, so the stored text and the
  // value read back agree.
  const math::Int stored = amount.isNegative() ? math::Int() : amount;
  keeper.store(ctx).set(singletonKey(key), asBytes(stored.toString()));
}

int64_t readUnixTime(const Keeper& keeper, const chain::Context& ctx, uint8_t key) {
  auto raw = keeper.store(ctx).get(singletonKey(key));
  // The length check must come before loadBE64, which gets only a pointer and cannot see how many
  // bytes are there.
  if (!raw || raw->size() != 8) return 0;
  return static_cast<int64_t>(loadBE64(raw->data()));
}

void writeUnixTime(const Keeper& keeper, const chain::Context& ctx, uint8_t key, int64_t unix) {
  keeper.store(ctx).set(singletonKey(key), beInt64(unix));
}

}  // namespace korvel::storage
