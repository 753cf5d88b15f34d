/*
 * Checks the hex conversions against known texts, then by a round trip. Decoded bytes are encoded
 * again for comparison, so the decode table relies on hexEncode, which has its own test with fixed
 * answers.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Hex, Encode) {
  EXPECT_EQ(hexEncode(Bytes{}), "");
  EXPECT_EQ(hexEncode(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
}

// A bare "0x" decodes to no bytes, and the prefix doesn't count towards an odd length. Spaces
// aren't skipped, and an x without its 0 is an ordinary bad character.
TEST(Hex, DecodeTable) {
  const struct {
    const char* in;
    const char* want;  // hex of the result, or the error text
    bool ok;
  } cases[] = {
      {"", "", true},
      {"00ff", "00ff", true},
      {"0x00FF", "00ff", true},
      {"0XaBcD", "abcd", true},
      {"0x", "", true},
      {"abc", "odd length hex string", false},
      {"0xabc", "odd length hex string", false},
      {"zz", "invalid hex byte 0x7a at offset 0", false},
      {"0x12g4", "invalid hex byte 0x67 at offset 2", false},
      {" 12", "invalid hex byte 0x20 at offset 0", false},
      {"x12", "invalid hex byte 0x78 at offset 0", false},
  };
  for (const auto& c : cases) {
    auto r = hexDecode(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
      EXPECT_EQ(hexEncode(*r), c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), c.want) << c.in;
    }
  }
}

TEST(Hex, RoundTrip) {
  Bytes all;
  // All 256 byte values, so each digit occurs in both the high and the low place.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(hexDecode(hexEncode(all)).value(), all);
}

}  // namespace
}  // namespace korvel
