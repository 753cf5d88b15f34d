/*
 * Checks parseDaemonAmount with two tables: texts with the decimal form they must print as, and
 * texts that must be refused whatever the error says.
 */
#include "cmd/korvel-miner/chain_access/daemon_amount.h"

#include <gtest/gtest.h>

namespace korvel::miner {
namespace {

TEST(DaemonAmountTest, AcceptedForms) {
  // The last entry is 64 hex "f" digits, 2^256 - 1, the largest magnitude accepted.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"0", "0"},
      {"1000000000000000000000", "1000000000000000000000"},
      {"007", "7"},  // leading zeros stay decimal
      {"-5", "-5"},
      {"+5", "5"},
      {"1_000_000", "1000000"},
      {"0x10", "16"},
      {"0xfF", "255"},
      {"-0x10", "-16"},
      {"0o17", "15"},
      {"0b101", "5"},
      {"0b1_01", "5"},
      {"0x"
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
  };
  for (const auto& c : cases) {
    auto v = parseDaemonAmount(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->toString(), c.want) << c.text;
  }
}

TEST(DaemonAmountTest, RefusedForms) {
  // Covers blanks, fractions, exponents, doubled signs, an upper-case "0X", digits outside the
  // base, and underscores that lack a digit on either side, including one right after a prefix.
  for (const char* text : {"", "-", "+", "0x", "12.5", "1e18", " 1", "1 ", "_1", "1_", "1__0",
                           "0x_1", "0X10", "0xg", "0o8", "0b2", "abc", "--1",
                           // 2^256 needs 257 bits.
                           "0x10000000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_FALSE(parseDaemonAmount(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace korvel::miner
