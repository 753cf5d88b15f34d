/*
 * Checks the big-endian encoders against literal hex, the checked readers against the encoders and
 * against wrong lengths, and the sort order of encoded values. The hex cases fix the byte order
 * itself, which a round trip alone would not notice if both directions were reversed.
 */
#include "util/endian.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel {
namespace {

TEST(Endian, Encodings) {
  EXPECT_EQ(hexEncode(be32(0x01020304)), "01020304");
  EXPECT_EQ(hexEncode(be64(0x0102030405060708)), "0102030405060708");
  EXPECT_EQ(hexEncode(beInt64(-1)), "ffffffffffffffff");
  EXPECT_EQ(hexEncode(beInt64(INT64_MIN)), "8000000000000000");
  // Starting with one byte shows that the put functions append rather than overwrite. The -2
  // becomes fe after seven ff bytes.
  Bytes out = {0xaa};
  putBE32(out, 7);
  putBE64(out, 1);
  putBEInt64(out, -2);
  EXPECT_EQ(hexEncode(out),
            "aa"
            "00000007"
            "0000000000000001"
            "fffffffffffffffe");
}

TEST(Endian, ReadsBackExactSizes) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{0x8000000000000000}, UINT64_MAX}) {
    EXPECT_EQ(readBE64(be64(v)).value(), v);
  }
  for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(readBEInt64(beInt64(v)).value(), v);
  }
  EXPECT_EQ(readBE32(be32(0xdeadbeef)).value(), 0xdeadbeefu);

  // Nine bytes, and seven taken from them, test one too many and one too few.
  const Bytes nine(9, 0);
  EXPECT_EQ(readBE64(nine).error().text(), "big-endian uint64 needs 8 bytes, got 9");
  EXPECT_EQ(readBEInt64(BytesView(nine).first(7)).error().text(),
            "big-endian int64 needs 8 bytes, got 7");
  EXPECT_EQ(readBE32(Bytes{}).error().text(), "big-endian uint32 needs 4 bytes, got 0");
}

// This order holds for unsigned values only: beInt64(-1) is all ff bytes and sorts after
// beInt64(1).
TEST(Endian, ByteOrderIsNumericOrder) {
  // Time-queue keys rely on this: comparing encodings compares the numbers.
  const uint64_t values[] = {0,          1,         255, 256, 65535, 1ull << 32, (1ull << 56) - 1,
                             1ull << 56, UINT64_MAX};
  for (size_t i = 1; i < std::size(values); ++i) {
    // Neighbours suffice because the order is transitive. 255 ends in 00 ff and 256 in 01 00, so
    // the 01 decides; with the low byte first they would compare the other way round.
    const auto a = be64(values[i - 1]), b = be64(values[i]);
    EXPECT_TRUE(std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) << i;
  }
}

}  // namespace
}  // namespace korvel
