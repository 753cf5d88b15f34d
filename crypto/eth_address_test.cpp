/*
 * These tests pin the derivation of addresses, their mixed-case text and the parser. The first
 * goes from private key to public key to address text; the second takes text to 20 bytes and back.
 * The last two fix which spellings the parser accepts and the exact error for those it refuses.
 */
#include "crypto/eth_address.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel {
namespace {

TEST(EthAddress, KnownKeysGiveKnownAddresses) {
  // The keys are given both with and without "0x", so the rows also show that fromHex takes either
  // form.
  struct Case {
    const char* key;
    const char* address;
  } cases[] = {
      {"0x0000000000000000000000000000000000000000000000000000000000000001",
       "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
      {"0x0000000000000000000000000000000000000000000000000000000000000002",
       "0x2B5AD5c4795c026514f8317c7a215E218DcCD6cF"},
      {"0x0000000000000000000000000000000000000000000000000000000000000003",
       "0x6813Eb9362372EEF6200f3b1dbC3f819671cBA69"},
      // keccak256("cow"), the signer of the standard's typed-data example.
      {"c85ef7d79691fe79573b1a7064c19c1a9819ebdbd1faaab1a8ec92344438aaf4",
       "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826"},
  };
  for (const auto& c : cases) {
    auto key = Secp256k1PrivateKey::fromHex(c.key);
    ASSERT_TRUE(key);
    EXPECT_EQ(toChecksumAddress(ethAddress(key->publicKey())), c.address);
  }
}

TEST(EthAddress, ChecksumMatchesTheStandardsExamples) {
  // The examples include addresses whose letters are all upper case and all lower case, results
  // the checksum rule can produce as well as mixed ones.
  const char* examples[] = {
      "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
      "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
  };
  for (std::string_view e : examples) {
    // The text is lower-cased before parsing, so the letter case in the result can come only from
    // the checksum calculation.
    std::string lower(e);
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF, and char may be signed.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto parsed = parseEthAddress(lower);
    ASSERT_TRUE(parsed) << e;
    EXPECT_EQ(toChecksumAddress(*parsed), e);
  }
}

TEST(EthAddress, ParseAcceptsAnyCaseAndPrefix) {
  // All the spellings below must give these same bytes, since letter case and prefix carry no part
  // of the value.
  const EthAddress want = *parseEthAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  for (const char* text :
       {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0X5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED",
        "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
        // A wrong checksum still names the same 20 bytes.
        "0x5AAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"}) {
    auto a = parseEthAddress(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(*a, want) << text;
  }
}

TEST(EthAddress, ParseRefusesWrongShapes) {
  // The length is checked before the digits. The row with a leading space therefore reports a
  // count: the space hides the prefix, and 1 + 2 + 39 characters make 42. Offsets count from after
  // the removed prefix. With a doubled "0x", the second one and 38 digits make 40 characters, so
  // the length passes and the x is found at offset 1.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid address: 0 hex digits, want 40"},
      {"0x", "invalid address: 0 hex digits, want 40"},
      {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1bea", "invalid address: 38 hex digits, want 40"},
      {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed00", "invalid address: 42 hex digits, want 40"},
      {" 0x5aaeb6053f3e94c9b9a09f33669435e7ef1beae", "invalid address: 42 hex digits, want 40"},
      {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaeg",
       "invalid address: invalid hex byte 0x67 at offset 39"},
      {"0x0x5aaeb6053f3e94c9b9a09f33669435e7ef1bea",
       "invalid address: invalid hex byte 0x78 at offset 1"},
  };
  for (const auto& c : cases) {
    auto r = parseEthAddress(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace korvel
