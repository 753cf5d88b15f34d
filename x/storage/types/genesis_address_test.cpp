/*
 * Checks that the hex and bech32 spellings of one 20-byte account normalize to the same text, and
 * pins the error messages for refused addresses.
 */
#include "x/storage/types/genesis_address.h"

#include <gtest/gtest.h>

#include "chain/address.h"

namespace korvel::storage {
namespace {

TEST(NormalizeGenesisAddress, BothFormsGiveBech32) {
  // The same 20 bytes appear below as bech32, lower-case hex and upper-case hex.
  const std::string bech32 = chain::accAddressToBech32(Bytes(20, 0xab));
  EXPECT_EQ(*NormalizeGenesisAddress(""), "");
  EXPECT_EQ(*NormalizeGenesisAddress(" \n "), "");
  EXPECT_EQ(*NormalizeGenesisAddress(bech32), bech32);
  EXPECT_EQ(*NormalizeGenesisAddress("  " + bech32 + " "), bech32);
  std::string abHex;
  for (int i = 0; i < 20; ++i) abHex += "ab";
  EXPECT_EQ(*NormalizeGenesisAddress("0x" + abHex), bech32);
  EXPECT_EQ(*NormalizeGenesisAddress("0XABABABABABABABABABABABABABABABABABABABAB"), bech32);
}

TEST(NormalizeGenesisAddress, Refusals) {
  EXPECT_EQ(NormalizeGenesisAddress("0x1234").error().text(),
            "invalid 0x account address \"0x1234\"");
  // The message quotes the trimmed text, without the spaces around it.
  EXPECT_EQ(NormalizeGenesisAddress(" 0xzz ").error().text(),
            "invalid 0x account address \"0xzz\"");

  // The tail of this message is the decoder's own wording, so just the start is compared.
  auto wrongPrefix = NormalizeGenesisAddress("cosmos1qqqsyqcyq5rqwzqfpg9scrgwpugpzysn3cjxrp");
  ASSERT_FALSE(wrongPrefix);
  EXPECT_TRUE(wrongPrefix.error().text().starts_with(
      "invalid account address \"cosmos1qqqsyqcyq5rqwzqfpg9scrgwpugpzysn3cjxrp\": "))
      << wrongPrefix.error().text();

  // Well-formed bech32 of 32 bytes, which passes decoding and reaches the length check.
  const std::string short32 = chain::accAddressToBech32(Bytes(32, 1));
  EXPECT_EQ(NormalizeGenesisAddress(short32).error().text(),
            "account address \"" + short32 + "\" must be 20 bytes, got 32");
}

}  // namespace
}  // namespace korvel::storage
