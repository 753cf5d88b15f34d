/*
 * Checks the varint format against fixed hex strings in both directions, then how the decoders
 * treat short, overlong and trailing bytes.
 */
#include "libp2p/multiformats/varint.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel::libp2p {
namespace varint_test {

Bytes hex(std::string_view h) { return hexDecode(h).value(); }

TEST(Uvarint, EncodesAndDecodesTheSpecExamples) {
  struct Case {
    uint64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},     {1, "01"},     {127, "7f"},       {128, "8001"},
      {255, "ff01"}, {300, "ac02"}, {16384, "808001"}, {kMaxUvarint, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hexEncode(encodeUvarint(c.value)), c.hex);
    // Two hex digits make a byte, so "808001" expects a size of 3.
    EXPECT_EQ(uvarintSize(c.value), std::string_view(c.hex).size() / 2);
    auto d = decodeUvarint(hex(c.hex)).value();
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.size, std::string_view(c.hex).size() / 2);
  }
}

TEST(Uvarint, RefusesNonMinimalAndOverlongForms) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // ff8000 fails on its third byte, a zero after others. Nine continued bytes reach the length
  // limit before a tenth is looked at, so the closing 01 of the fourth case changes nothing.
  const Case cases[] = {
      {"8000", "varint not minimally encoded"},
      {"ff8000", "varint not minimally encoded"},
      {"ffffffffffffffff80", "varint longer than 9 bytes"},
      {"ffffffffffffffffff01", "varint longer than 9 bytes"},
      {"", "varint truncated"},
      {"80", "varint truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto d = decodeUvarint(hex(c.hex));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.error);
  }
}

TEST(Uvarint, PeekWaitsForMoreBytesOnlyWhileAValidVarintCanFollow) {
  EXPECT_EQ(peekUvarint(hex("")).value(), std::nullopt);
  EXPECT_EQ(peekUvarint(hex("ffff")).value(), std::nullopt);
  // Eight continued bytes still leave room for a ninth and last one; a ninth with its high bit set
  // does not.
  EXPECT_EQ(peekUvarint(hex("ffffffffffffffff")).value(), std::nullopt);
  EXPECT_FALSE(peekUvarint(hex("ffffffffffffffff80")));
  EXPECT_FALSE(peekUvarint(hex("8000")));
  // Bytes after the varint are left alone.
  auto d = peekUvarint(hex("ac02ffff")).value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, 300u);
  EXPECT_EQ(d->size, 2u);
}

TEST(Uvarint, TakeAdvancesPastTheVarint) {
  Bytes buf = hex("ac0205ff");
  BytesView in = buf;
  EXPECT_EQ(takeUvarint(in).value(), 300u);
  EXPECT_EQ(takeUvarint(in).value(), 5u);
  EXPECT_EQ(in.size(), 1u);
  // The ff left over announces another byte that is not there, so it counts as truncated.
  EXPECT_FALSE(takeUvarint(in));
}

}  // namespace
}  // namespace korvel::libp2p
