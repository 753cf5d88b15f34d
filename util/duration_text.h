#pragma once
// Durations as people read them in logs and errors: "4m0s", "1.5s", "2h0m0s", "350ms",
// "1.5µs", "100ns", "0s", "-1m30s". The largest unit is hours; below one second the unit
// shrinks to ms, µs or ns; fraction digits are exact and lose their trailing zeros.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace korvel {

std::string durationText(std::chrono::nanoseconds d);

// Any other duration is first counted in nanoseconds, saturating at the int64 limits.
template <class Rep, class Period>
std::string durationText(std::chrono::duration<Rep, Period> d) {
  using std::chrono::nanoseconds;
  if constexpr (std::is_floating_point_v<Rep>) {
    const auto ns = std::chrono::duration<long double, std::nano>(d).count();
    if (std::isnan(ns)) return durationText(nanoseconds(0));
    if (ns >= static_cast<long double>(std::numeric_limits<int64_t>::max())) {
      return durationText(nanoseconds::max());
    }
    if (ns <= static_cast<long double>(std::numeric_limits<int64_t>::min())) {
      return durationText(nanoseconds::min());
    }
    return durationText(nanoseconds(static_cast<int64_t>(ns)));
  } else {
    using From = std::chrono::duration<Rep, Period>;
    if constexpr (std::ratio_greater_v<Period, std::nano>) {
      if (d > std::chrono::duration_cast<From>(nanoseconds::max())) {
        return durationText(nanoseconds::max());
      }
      if (d < std::chrono::duration_cast<From>(nanoseconds::min())) {
        return durationText(nanoseconds::min());
      }
    }
    return durationText(std::chrono::duration_cast<nanoseconds>(d));
  }
}

}  // namespace korvel
