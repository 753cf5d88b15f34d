/*
 * Checks bech32 text against the standard's valid and invalid strings, then the encoder's own
 * refusals, bit regrouping and whole byte payloads. Expected errors are compared in full, so a
 * text refused by the wrong check fails the test. Valid strings are decoded and encoded again,
 * which makes the encoder reproduce the published checksum.
 */
#include "crypto/bech32.h"

#include <gtest/gtest.h>

#include "crypto/test_hex.h"
#include "util/hex.h"

namespace korvel {
namespace {

using testing::unhex;

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Bech32, StandardValidStringsDecodeAndReencode) {
  // The first two differ just in case and must give the same result. The long "an83" text has an
  // 83-character prefix, so with separator and checksum it is exactly 90 long. Its prefix contains
  // a '1', and the text that starts with "11" has "1" as its prefix; both need the search for the
  // last separator.
  const char* valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (std::string_view text : valid) {
    auto d = bech32Decode(text);
    ASSERT_TRUE(d) << text << ": " << d.error().text();
    auto again = bech32Encode(d->hrp, d->data);
    ASSERT_TRUE(again) << text << ": " << again.error().text();
    // The encoder writes lower case, so an upper-case input comes back lowered.
    EXPECT_EQ(*again, lowerCase(std::string(text)));
  }
  auto abcdef = bech32Decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
  ASSERT_TRUE(abcdef);
  EXPECT_EQ(abcdef->hrp, "abcdef");
  // The data part of this text spells the alphabet in order, so it must decode to 0 through 31,
  // touching each entry of the lower-case table.
  Bytes all32(32);
  for (uint8_t i = 0; i < 32; ++i) all32[i] = i;
  EXPECT_EQ(abcdef->data, all32);
  auto upper = bech32Decode("A12UEL5L");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->hrp, "a");
}

TEST(Bech32, StandardInvalidStringsAreRefusedForTheRightReason) {
  // The order of the checks decides which error a text gets: the empty text passes the length,
  // character and case checks and stops at the missing separator. The literals that begin with a
  // hex escape are split because the escape would otherwise take in the '1' after it.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\x20"
       "1nwldj5",
       "bech32: invalid character 0x20 at offset 0"},
      {"\x7f"
       "1axkwrx",
       "bech32: invalid character 0x7f at offset 0"},
      {"\x80"
       "1eym55h",
       "bech32: invalid character 0x80 at offset 0"},
      {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pv"
       "x",
       "bech32: string length 91 exceeds 90"},
      {"pzry9x0s0muk", "bech32: missing separator '1'"},
      {"1pzry9x0s0muk", "bech32: empty human-readable part"},
      {"x1b4n0q5v", "bech32: invalid data character 0x62 at offset 2"},
      {"li1dgmt3", "bech32: separator at offset 2 leaves fewer than 6 checksum characters"},
      {"de1lg7wt\xff", "bech32: invalid character 0xff at offset 8"},
      {"A1G7SGD8", "bech32: invalid checksum"},  // checksum made over the upper-case HRP
      {"10a06t8", "bech32: empty human-readable part"},
      {"1qzzfhee", "bech32: empty human-readable part"},
      {"a12UEL5L", "bech32: mixed case"},
      {"a12uel5m", "bech32: invalid checksum"},
      {"", "bech32: missing separator '1'"},
  };
  for (const auto& c : cases) {
    auto r = bech32Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(Bech32, EncodeRefusesWhatDecodeWouldRefuse) {
  // Both length cases come to 91: 84 + 1 + 0 + 6 for the long prefix and 1 + 1 + 83 + 6 for the
  // long data.
  struct Case {
    std::string hrp;
    Bytes data;
    std::string error;
  } cases[] = {
      {"", {}, "bech32: empty human-readable part"},
      {"a b", {}, "bech32: invalid character 0x20 in human-readable part"},
      {"Ab", {}, "bech32: mixed case in human-readable part"},
      {"a", {32}, "bech32: data value 32 is not a 5-bit value"},
      {std::string(84, 'a'), {}, "bech32: encoded length 91 exceeds 90"},
      {"a", Bytes(83, 0), "bech32: encoded length 91 exceeds 90"},
  };
  for (const auto& c : cases) {
    auto r = bech32Encode(c.hrp, c.data);
    ASSERT_FALSE(r) << c.hrp;
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto upper = bech32Encode("A", {});
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, "a12uel5l");  // written in lower case
  // 83 + 1 + 6 = 90, so the longest permitted text is still accepted.
  EXPECT_TRUE(bech32Encode(std::string(83, 'a'), {}));
}

TEST(Bech32, ConvertBitsWitnessProgram) {
  // The standard's P2WPKH example: witness version 0, then the 20-byte program.
  auto d = bech32Decode("BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->hrp, "bc");
  ASSERT_FALSE(d->data.empty());
  // The version is a single 5-bit value of its own and not part of the program's bit stream, so it
  // is skipped before regrouping. The 32 values after it hold 160 bits, exactly 20 bytes.
  EXPECT_EQ(d->data[0], 0);
  auto program = convertBits(BytesView(d->data).subspan(1), 5, 8, false);
  ASSERT_TRUE(program) << program.error().text();
  EXPECT_EQ(hexEncode(*program), "751e76e8199196d454941c45d1b3a323f1433bd6");

  // 160 bits divide evenly by 5, so no padding is added and the original values must return.
  auto back = convertBits(*program, 8, 5, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Bytes(d->data.begin() + 1, d->data.end()));
}

TEST(Bech32, ConvertBitsPaddingRules) {
  // An empty `out` means that `error` is expected. The byte 0xff is 11111 111, so without padding
  // its three leftover ones are refused. In the reverse direction 0x1c ends in 00 and is accepted
  // as padding, while 0x1d ends in 01 and is not.
  struct Case {
    Bytes in;
    unsigned from, to;
    bool pad;
    std::optional<Bytes> out;
    std::string error;
  } cases[] = {
      {{0xff}, 8, 5, true, Bytes{0x1f, 0x1c}, ""},
      {{0xff}, 8, 5, false, std::nullopt, "convert bits: invalid padding: non-zero padding bits"},
      {{0x1f, 0x1c}, 5, 8, false, Bytes{0xff}, ""},
      {{0x1f, 0x1d},
       5,
       8,
       false,
       std::nullopt,
       "convert bits: invalid padding: non-zero padding bits"},
      // Two 5-bit groups plus a whole third: more padding than one group can need.
      {{0x1f, 0x1c, 0x00},
       5,
       8,
       false,
       std::nullopt,
       "convert bits: invalid padding: a whole group left over"},
      {{0x20},
       5,
       8,
       true,
       std::nullopt,
       "convert bits: value 32 at offset 0 does not fit in 5 bits"},
      {{}, 8, 5, false, Bytes{}, ""},
      {{1}, 0, 5, true, std::nullopt, "convert bits: group sizes 0 and 5 must be 1..8"},
      {{1}, 8, 9, true, std::nullopt, "convert bits: group sizes 8 and 9 must be 1..8"},
  };
  for (const auto& c : cases) {
    auto r = convertBits(c.in, c.from, c.to, c.pad);
    if (c.out) {
      ASSERT_TRUE(r) << hexEncode(c.in) << ": " << r.error().text();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << hexEncode(c.in);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(Bech32, BytePayloadsRoundTrip) {
  // 50 bytes is the most that fits: 400 bits make 80 values, and 3 + 1 + 80 + 6 = 90. Lengths 1
  // and 32 do not divide evenly into 5-bit groups, so they exercise the padding.
  for (size_t n : {0, 1, 20, 32, 50}) {
    Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 37 + 1);
    auto text = bech32EncodeBytes("kvl", payload);
    ASSERT_TRUE(text) << n << ": " << text.error().text();
    auto back = bech32DecodeBytes(*text);
    ASSERT_TRUE(back) << *text << ": " << back.error().text();
    EXPECT_EQ(back->hrp, "kvl");
    EXPECT_EQ(back->data, payload);
  }
  EXPECT_FALSE(bech32EncodeBytes("kvl", Bytes(51)));  // 82 data characters: too long
  // Valid bech32 whose 5-bit data does not regroup into whole bytes.
  auto odd = bech32Encode("kvl", Bytes{0, 1});
  // The values 0 and 1 make ten bits: one zero byte, then 01 left over. The checksum is good, so
  // the refusal comes from the regrouping.
  ASSERT_TRUE(odd);
  auto r = bech32DecodeBytes(*odd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "convert bits: invalid padding: non-zero padding bits");
}

}  // namespace
}  // namespace korvel
