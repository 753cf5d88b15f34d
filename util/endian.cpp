/*
 * Checks for the exact length before handing the bytes to the unchecked loads, so a short view is
 * never read past its end and a long one is not silently cut.
 */
#include "util/endian.h"

namespace korvel {

Result<uint32_t> readBE32(BytesView b) {
  if (b.size() != 4) return failf("big-endian uint32 needs 4 bytes, got {}", b.size());
  return loadBE32(b.data());
}

Result<uint64_t> readBE64(BytesView b) {
  if (b.size() != 8) return failf("big-endian uint64 needs 8 bytes, got {}", b.size());
  return loadBE64(b.data());
}

Result<int64_t> readBEInt64(BytesView b) {
  if (b.size() != 8) return failf("big-endian int64 needs 8 bytes, got {}", b.size());
  // The cast keeps the bit pattern, so eight 0xff bytes give -1.
  return static_cast<int64_t>(loadBE64(b.data()));
}

}  // namespace korvel
