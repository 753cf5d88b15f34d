/*
 * Pins the exact bytes of the joined and time-queue keys, then parses such keys back, including
 * malformed ones. A failure here means that keys already stored in this layout would no longer
 * match.
 */
#include <gtest/gtest.h>

#include "chain/keys.h"
#include "util/hex.h"

namespace korvel::chain {
namespace {

TEST(Keys, JoinedAndTimeQueueKeysByteForByte) {
  // The separator stands between parts only: 69, 00, 6d, with none after the last.
  EXPECT_EQ(hexEncode(joinKey(Bytes{0x04}, {"i", "m"})), "0469006d");
  EXPECT_EQ(hexEncode(joinKey(Bytes{0x04}, {"only"})), "046f6e6c79");
  EXPECT_EQ(hexEncode(joinKey(Bytes{0x04}, {})), "04");
  // 1700000000 is 0x6553f100, padded to eight bytes; the next 00 is the separator and 6162 is the
  // id.
  EXPECT_EQ(hexEncode(timeQueueKey(Bytes{0x48}, 1700000000, "ab")),
            "48000000006553f10000"
            "6162");
  EXPECT_EQ(hexEncode(timeQueueKey(Bytes{0x48}, -1, "")), "48ffffffffffffffff00");
  // Oldest first for non-negative times.
  EXPECT_LT(timeQueueKey(Bytes{0x48}, 9, "z"), timeQueueKey(Bytes{0x48}, 10, "a"));
}

TEST(Keys, TimeQueueParseTable) {
  struct Case {
    std::string hex;
    bool ok;
    int64_t time;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"48000000006553f100006162", true, 1700000000, "ab"},
      {"48000000006553f10000", true, 1700000000, ""},  // empty id: 10 bytes still parse
      {"48000000006553f100", false, 0, ""},            // no separator
      {"48000000006553f1016162", false, 0, ""},        // separator byte is not 0x00
      {"48ffffffffffffffff00", true, -1, ""},
  };
  for (const auto& c : cases) {
    auto e = parseTimeQueueKey(*hexDecode(c.hex), 1);
    // Has to be an ASSERT: going on after a mismatch would dereference an empty optional.
    ASSERT_EQ(e.has_value(), c.ok) << c.hex;
    if (!c.ok) continue;
    EXPECT_EQ(e->timeUnix, c.time) << c.hex;
    EXPECT_EQ(e->id, c.id) << c.hex;
  }
}

}  // namespace
}  // namespace korvel::chain
