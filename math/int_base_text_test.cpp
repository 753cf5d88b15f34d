/*
 * Checks the parser against a table of accepted and refused texts, then at the 256-bit edge, where
 * one more bit must be refused.
 */
#include "math/int_base_text.h"

#include <gtest/gtest.h>

namespace korvel::math {
namespace {

TEST(IntWithBasePrefix, Table) {
  struct Case {
    const char* text;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"0x10", "16"},      {"0X1f", "31"},   {"010", "8"},        {"0o17", "15"},
      {"0b101", "5"},      {"0", "0"},       {"-1", "-1"},        {"+7", "7"},
      {"1_000", "1000"},   {"0x_ff", "255"}, {"-0x10", "-16"},    {"00", "0"},
      {"08", nullptr},     {"0b2", nullptr}, {"_1", nullptr},     {"1_", nullptr},
      {"1__0", nullptr},   {"0x", nullptr},  {"", nullptr},       {"-", nullptr},
      {"abc", nullptr},    {" 1", nullptr},  {"1.5", nullptr},
  };
  for (const Case& c : cases) {
    auto v = parseIntWithBasePrefix(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(v) << c.text;
    } else {
      // Ends the test on a refusal, because the next line dereferences the result.
      ASSERT_TRUE(v) << c.text << ": " << v.error().text();
      EXPECT_EQ(v->toString(), c.want) << c.text;
    }
  }
}

TEST(IntWithBasePrefix, At256Bits) {
  const std::string max = "0x" + std::string(64, 'f');
  ASSERT_TRUE(parseIntWithBasePrefix(max));
  EXPECT_EQ(*parseIntWithBasePrefix(max), Int::maxValue());
  // A 1 and 64 hexadecimal zeros make 2^256, one past the maximum and 257 bits long.
  EXPECT_FALSE(parseIntWithBasePrefix("0x1" + std::string(64, '0')));
  // The bound is symmetric: the sign costs no bit of the magnitude.
  EXPECT_EQ(*parseIntWithBasePrefix("-" + max), -Int::maxValue());
}

}  // namespace
}  // namespace korvel::math
