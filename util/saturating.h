#pragma once
// Sums of times and governed durations that hold at the int64 bounds instead of overflowing.

#include <cstdint>
#include <limits>

namespace korvel {

constexpr int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace korvel
