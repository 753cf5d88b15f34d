/*
 * Compares both formatters with tables of exact texts. The values sit where the outcome changes:
 * at the exponents where plain decimal gives way to e-notation, at rounding ties, and at signed
 * zero, the ends of the double range and the non-finite values.
 */
#include "util/float_text.h"

#include <cfloat>
#include <limits>

#include <gtest/gtest.h>

namespace korvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 0.0001 has exponent -4 and stays plain, 0.00001 has -5 and does not; 999999.9 has 5 and stays
// plain, 1e6 has 6 and does not.
TEST(FloatText, Table) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {12.0, "12"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {100000.0, "100000"},
      {100000.5, "100000.5"},
      {999999.9, "999999.9"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},
      {-1e100, "-1e+100"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {kNaN, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floatText(c.v), c.want) << c.want;
  }
}

// Only a value that binary holds exactly can tie: 2.5 goes to 2 and 3.5 to 4, while 0.35 is stored
// slightly low and goes down. -0.04 keeps its sign although it rounds to zero.
TEST(FixedText, Table) {
  const struct {
    double v;
    int decimals;
    const char* want;
  } cases[] = {
      {0.0, 1, "0.0"},        {1.0, 1, "1.0"},        {1.5e9 / 1e9, 1, "1.5"},
      {1234.56, 1, "1234.6"}, {0.05, 1, "0.1"},  // 0.05000000000000000277 rounds up
      {0.25, 1, "0.2"},                          // exact tie: to even
      {0.75, 1, "0.8"},                          // exact tie: to even
      {0.35, 1, "0.3"},                          // 0.34999999999999997780
      {0.45, 1, "0.5"},                          // 0.45000000000000001110
      {-0.04, 1, "-0.0"},     {-1.25, 1, "-1.2"},     {2.5, 0, "2"},
      {3.5, 0, "4"},          {123.456, 2, "123.46"}, {1e21, 1, "1000000000000000000000.0"},
      {kInf, 1, "+Inf"},      {-kInf, 1, "-Inf"},     {kNaN, 1, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixedText(c.v, c.decimals), c.want) << c.want;
  }
  // 2.25 is an exact tie as well, so the even digit 2 wins over 3.
  EXPECT_EQ(fixedText(2.25), "2.2");  // one decimal by default
}

}  // namespace
}  // namespace korvel
