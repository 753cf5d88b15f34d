/*
 * Checks the UTC text for the epoch, a recent time, a leap day and a time before 1970.
 */
#include "util/rfc3339.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Rfc3339Utc, WholeSecondsInUtc) {
  const struct {
    int64_t unix;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
  };
  // The -1 row must step back across the year boundary.
  for (const auto& c : cases) EXPECT_EQ(rfc3339Utc(c.unix), c.text) << c.unix;
}

}  // namespace
}  // namespace korvel
