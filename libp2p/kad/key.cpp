/*
 * Hashes keys to 256-bit points and compares them by XOR distance, with byte 0 as the most
 * significant.
 */
#include "libp2p/kad/key.h"

#include <bit>

#include "crypto/sha256.h"

namespace korvel::libp2p::kad {

KeySpacePoint keyPoint(BytesView key) { return sha256(key); }

KeySpacePoint xorDistance(const KeySpacePoint& a, const KeySpacePoint& b) {
  KeySpacePoint d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

int commonPrefixLength(const KeySpacePoint& a, const KeySpacePoint& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const uint8_t x = a[i] ^ b[i];
    // 0x12 0x30 and 0x12 0x38 first differ in byte 1, by 0x08, which gives 8 + 4 = 12. x has to be
    // a uint8_t, as countl_zero counts within the width of its type.
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return static_cast<int>(a.size() * 8);
}

std::strong_ordering compareDistance(const KeySpacePoint& target, const KeySpacePoint& a,
                                     const KeySpacePoint& b) {
  for (size_t i = 0; i < target.size(); ++i) {
    const uint8_t da = a[i] ^ target[i];
    const uint8_t db = b[i] ^ target[i];
    // The first differing byte settles the order, so neither distance is built in full.
    if (da != db) return da <=> db;
  }
  return std::strong_ordering::equal;
}

}  // namespace korvel::libp2p::kad
