/*
 * Runs the epoch id parser over a table of good and malformed ids, including the largest 64-bit
 * number and the one after it, which must give 0 instead of wrapping.
 */
#include "x/storage/types/epoch_id.h"

#include <gtest/gtest.h>

namespace korvel::storage {
namespace {

TEST(EpochIdTest, IndexOfAnEpochId) {
  const struct {
    std::string_view id;
    uint64_t want;
  } cases[] = {
      {"epoch_9", 9},
      {"epoch_0010", 10},
      {"epoch_18446744073709551615", 18446744073709551615ull},
      {"epoch_18446744073709551616", 0},
      {"epoch_", 0},
      {"epoch_+1", 0},
      {"epoch_-1", 0},
      {"epoch_1a", 0},
      {"epoch_ 1", 0},
      {"Epoch_1", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(epochIndexFromID(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace korvel::storage
