/*
 * Checks the exact text for nanosecond durations, then the conversion of other duration types into
 * nanoseconds before formatting. The expected strings are compared whole, so unit choice, zero
 * parts, fraction digits and sign are all covered.
 */
#include "util/duration_text.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The rows sit on both sides of the unit changes, such as 999ns and 1us. The last two are the
// int64 limits: the minimum's magnitude is one larger than the maximum, hence the endings 808 and
// 807.
TEST(DurationText, Table) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {350ms, "350ms"},
      {1ms + 1ns, "1.000001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {20s, "20s"},
      {59s + 999ms, "59.999s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {4min, "4m0s"},
      {10min + 500ms, "10m0.5s"},
      {59min + 59s, "59m59s"},
      {1h, "1h0m0s"},
      {2h, "2h0m0s"},
      {1h + 500ms, "1h0m0.5s"},
      {25h + 1min + 1s, "25h1m1s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
      {-90s, "-1m30s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // The raw count is printed on failure because it identifies the row independently of the text
    // under test.
    EXPECT_EQ(durationText(c.d), c.want) << c.d.count() << "ns";
  }
}

TEST(DurationText, OtherDurationTypes) {
  EXPECT_EQ(durationText(std::chrono::seconds(20)), "20s");
  EXPECT_EQ(durationText(std::chrono::minutes(10)), "10m0s");
  EXPECT_EQ(durationText(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(durationText(std::chrono::duration<double>(0.25)), "250ms");
  // 1500ps is 1.5ns, and the cast to whole nanoseconds truncates toward zero, leaving 1ns.
  EXPECT_EQ(durationText(std::chrono::duration<int64_t, std::pico>(1500)), "1ns");
  // Beyond what int64 nanoseconds can hold: saturate rather than wrap.
  EXPECT_EQ(durationText(std::chrono::seconds(INT64_MAX)), "2562047h47m16.854775807s");
  // The lower limit lies near -2,562,047 hours, so -3,000,000 hours saturates.
  EXPECT_EQ(durationText(std::chrono::hours(-3'000'000)), "-2562047h47m16.854775808s");
  // Floating-point values are clamped before the cast to int64, which would be undefined for a
  // number this large.
  EXPECT_EQ(durationText(std::chrono::duration<double>(1e300)), "2562047h47m16.854775807s");
}

}  // namespace
}  // namespace korvel
