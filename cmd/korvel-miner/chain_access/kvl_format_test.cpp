/*
 * Pins the exact text of formatted amounts, from one wei up to grouped millions, and the handling
 * of empty, padded, hexadecimal and unparsable input.
 */
#include "cmd/korvel-miner/chain_access/kvl_format.h"

#include <gtest/gtest.h>

namespace korvel::miner {
namespace {

// value() throws on a mistyped table entry, so a bad case fails the test and is not compared as
// some other amount.
math::Int wei(const char* decimal) { return math::Int::fromString(decimal).value(); }

TEST(KvlFormatTest, FormatKVL) {
  const struct {
    const char* wei;
    const char* want;
  } cases[] = {
      {"0", "0 KVL"},
      {"1000000000000000000", "1 KVL"},
      {"1500000000000000000", "1.5 KVL"},
      {"1", "0.000000000000000001 KVL"},
      {"999", "0.000000000000000999 KVL"},
      {"1000000000000000000000", "1,000 KVL"},
      {"-1500000000000000000", "-1.5 KVL"},
      {"1234567891234567891234", "1,234.567891234567891234 KVL"},
      {"123456000000000000000000", "123,456 KVL"},
      {"1234567000000000000000000", "1,234,567 KVL"},
      {"100000000000000000", "0.1 KVL"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatKVL(wei(c.wei)), c.want) << c.wei;
}

TEST(KvlFormatTest, WeiStrings) {
  EXPECT_EQ(formatWeiString(""), "0 KVL");
  EXPECT_EQ(formatWeiString("  "), "0 KVL");
  // Hexadecimal is accepted: 0x10 is 16 wei.
  EXPECT_EQ(formatWeiString("0x10"), "0.000000000000000016 KVL");
  EXPECT_EQ(formatWeiString(" 5000000000000000000000\n"), "5,000 KVL");
  EXPECT_EQ(formatWeiString(" lots "), "lots wei (unparsable)");
  EXPECT_EQ(formatWeiString("12.5"), "12.5 wei (unparsable)");
  EXPECT_EQ(parseWeiString("").value(), math::Int(0));
  // Separators are for output only; formatKVL's own grouping does not parse back.
  EXPECT_FALSE(parseWeiString("1,000").has_value());
}

}  // namespace
}  // namespace korvel::miner
