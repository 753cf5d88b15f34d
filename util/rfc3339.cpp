/*
 * Converts Unix seconds to UTC calendar fields and prints them zero-padded.
 */
#include "util/rfc3339.h"

#include <ctime>

#include <fmt/format.h>

namespace korvel {

std::string rfc3339Utc(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace korvel
