/*
 * Checks the end of the daily window around midnight and the epoch, and the limit rule at its
 * boundaries.
 */
#include "x/agentkey/keeper/ledger_math.h"

#include <gtest/gtest.h>

namespace korvel::agentkey {
namespace {

TEST(NextUTCMidnight, WithinADayAndAtMidnight) {
  // 2023-11-14 22:13:20 UTC -> 2023-11-15 00:00:00 UTC.
  EXPECT_EQ(nextUTCMidnight(1'700'000'000), 1'700'006'400);
  EXPECT_EQ(nextUTCMidnight(1'699'920'000), 1'700'006'400);  // exactly midnight: the next one
  EXPECT_EQ(nextUTCMidnight(1'700'006'399), 1'700'006'400);
  EXPECT_EQ(nextUTCMidnight(0), 86400);
  // This second belongs to 1969-12-31, which ends at 0; without the floor step the answer would be
  // 86400.
  EXPECT_EQ(nextUTCMidnight(-1), 0);
}

// The row {11, 0, 10} shows that a zero spend is refused once used is past the limit.
TEST(LimitExceeded, Table) {
  struct Case {
    int64_t used, amount, limit;
    bool want;
  } cases[] = {
      {0, 1, 0, true}, {0, 0, 0, false},   {5, 5, 10, false}, {5, 6, 10, true},
      {11, 0, 10, true}, {1000, 1000000, -1, false}, {10, 0, 10, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limitExceeded(c.used, c.amount, c.limit), c.want)
        << c.used << " " << c.amount << " " << c.limit;
  }
}

}  // namespace
}  // namespace korvel::agentkey
