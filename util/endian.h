#pragma once
// Big-endian integers as keys, counters and wire fields hold them. Signed 64-bit values
// are their two's complement bit pattern.

#include <array>
#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel {

constexpr std::array<uint8_t, 4> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

constexpr std::array<uint8_t, 8> be64(uint64_t v) {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return out;
}

constexpr std::array<uint8_t, 8> beInt64(int64_t v) { return be64(static_cast<uint64_t>(v)); }

inline void putBE32(Bytes& out, uint32_t v) { append(out, be32(v)); }
inline void putBE64(Bytes& out, uint64_t v) { append(out, be64(v)); }
inline void putBEInt64(Bytes& out, int64_t v) { append(out, beInt64(v)); }

// The value of exactly 4 or 8 bytes; any other length is an error.
Result<uint32_t> readBE32(BytesView b);
Result<uint64_t> readBE64(BytesView b);
Result<int64_t> readBEInt64(BytesView b);

// Unchecked loads of the first 4 or 8 bytes at p.
constexpr uint32_t loadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
constexpr uint64_t loadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace korvel
