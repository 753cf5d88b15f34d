#pragma once
// Sums of times, governed durations and byte counts that hold at their type's bounds instead of
// overflowing.

#include <cstdint>
#include <limits>

namespace korvel {

constexpr int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

constexpr uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// How far `to` lies past `from`, exact over the whole int64 range (the span always fits in
// uint64); 0 when `to` is not later.
constexpr uint64_t secondsPast(int64_t from, int64_t to) {
  return to > from ? static_cast<uint64_t>(to) - static_cast<uint64_t>(from) : 0;
}

}  // namespace korvel
