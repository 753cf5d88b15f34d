/*
 * Checks base58 against known pairs in both directions, then the handling of leading zero bytes
 * and the exact errors for foreign characters. The vectors are held as hex, and a decoded result
 * is turned back into hex for comparison.
 */
#include "crypto/base58.h"

#include <gtest/gtest.h>

#include "crypto/test_hex.h"
#include "util/hex.h"

namespace korvel {
namespace {

using testing::unhex;

TEST(Base58, StandardVectorsBothWays) {
  // The table includes the empty input, ten zero bytes that become ten '1' characters, and a value
  // whose text is the whole alphabet in order, which uses each digit once.
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"000111d38e5fc9071ffcd20b4a763cc9ae4f252bb4e48fd66a835e252ada93ff480d6dd43dc62a641155a5",
       "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58Encode(unhex(c.hex)), c.text) << c.hex;
    auto decoded = base58Decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
    EXPECT_EQ(hexEncode(*decoded), c.hex);
  }
}

TEST(Base58, LeadingZerosAreKeptOneForOne) {
  for (size_t zeros = 0; zeros < 4; ++zeros) {
    Bytes data(zeros, 0);
    // The bytes 01 00 are 256 = 4 * 58 + 24, written "5R". The trailing zero byte belongs to the
    // value and must not be counted as a leading one.
    data.push_back(0x01);
    data.push_back(0x00);
    std::string text = base58Encode(data);
    EXPECT_EQ(text.substr(0, zeros), std::string(zeros, '1'));
    // Together with the line above, this fixes the count: no '1' is missing and none is added.
    EXPECT_NE(text[zeros], '1');
    auto back = base58Decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"0", "invalid base58 character 0x30 at offset 0"},
      {"1O", "invalid base58 character 0x4f at offset 1"},
      {"abI", "invalid base58 character 0x49 at offset 2"},
      {"l", "invalid base58 character 0x6c at offset 0"},
      {"2g ", "invalid base58 character 0x20 at offset 2"},
      {"2\xc3\xa9", "invalid base58 character 0xc3 at offset 1"},
      {std::string("2\0g", 3), "invalid base58 character 0x00 at offset 1"},
  };
  for (const auto& c : cases) {
    auto r = base58Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace korvel
