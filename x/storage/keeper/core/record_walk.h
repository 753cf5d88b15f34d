#pragma once
// Walks every record under a one-byte prefix in key order, passing over values that do not
// decode, until fn returns true.

#include <cstdint>
#include <functional>

#include "chain/store.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

template <class T>
void iterateRecords(const chain::KVStore& store, uint8_t prefix,
                    const std::function<bool(const T&)>& fn) {
  const uint8_t p[] = {prefix};
  for (auto it = chain::prefixIterator(store, p); it->valid(); it->next()) {
    T record;
    if (!decodeRecord(it->value(), record)) continue;
    if (fn(record)) return;
  }
}

}  // namespace korvel::storage
