/*
 * Computes the range bounds that make a prefix walk, and refuses empty keys.
 */
#include "chain/store.h"

#include <stdexcept>

namespace korvel::chain {

Bytes PrefixEnd(BytesView prefix) {
  Bytes end(prefix.begin(), prefix.end());
  while (!end.empty()) {
    if (end.back() != 0xff) {
      ++end.back();
      return end;
    }
    // Raising 0xff would wrap to 0x00, so it is dropped: 61 ff gives 62.
    end.pop_back();
  }
  return end;
}

std::unique_ptr<Iterator> prefixIterator(const KVStore& store, BytesView prefix) {
  return store.iterator(prefix, PrefixEnd(prefix));
}

void checkKey(BytesView key) {
  if (key.empty()) throw std::invalid_argument("store: empty key");
}

}  // namespace korvel::chain
