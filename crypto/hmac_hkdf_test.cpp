/*
 * Checks HMAC-SHA256 and HKDF-SHA256 against published vectors, then probes the limits on output
 * and key length. The HKDF vectors check extract, expand and the combined call separately, so a
 * failure shows which step is wrong.
 */
#include "crypto/hmac_hkdf.h"

#include <gtest/gtest.h>

#include "crypto/test_hex.h"
#include "util/hex.h"

namespace korvel {
namespace {

using testing::unhex;

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {toBytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Key longer than the block: hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(hmacSha256(c.key, asBytes(c.data))), c.mac) << c.data;
  }
}

// An output of 42 bytes needs two blocks, 32 bytes and then 10 of the second, so block chaining
// and truncation are both covered.
TEST(HkdfSha256, Rfc5869Vectors) {
  struct Case {
    Bytes ikm, salt, info;
    size_t length;
    const char* prk;
    const char* okm;
  } cases[] = {
      {Bytes(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Empty salt and info.
      {Bytes(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    Hash256 prk = hkdfSha256Extract(c.salt, c.ikm);
    EXPECT_EQ(hexEncode(prk), c.prk);
    auto okm = hkdfSha256Expand(prk, c.info, c.length);
    ASSERT_TRUE(okm) << okm.error().text();
    EXPECT_EQ(hexEncode(*okm), c.okm);
    auto both = hkdfSha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, *okm);
  }
}

TEST(HkdfSha256, OutputLengthLimits) {
  Hash256 prk = hkdfSha256Extract({}, asBytes("key"));
  auto most = hkdfSha256Expand(prk, {}, 255 * 32);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 255u * 32);
  // Each block depends only on the blocks before it, so 40 bytes must equal the start of the
  // 8160-byte output.
  auto shorter = hkdfSha256Expand(prk, {}, 40);
  ASSERT_TRUE(shorter);
  EXPECT_TRUE(std::equal(shorter->begin(), shorter->end(), most->begin()));  // a prefix
  EXPECT_TRUE(hkdfSha256Expand(prk, {}, 0).has_value());

  // One byte past the limit, 8161, must come back as an error rather than reach OpenSSL.
  auto tooLong = hkdfSha256Expand(prk, {}, 255 * 32 + 1);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "hkdf: output length 8161 exceeds 8160 bytes");
  // A key of 31 bytes is one short of the 32-byte minimum.
  EXPECT_FALSE(hkdfSha256Expand(BytesView(prk).first(31), {}, 32));
}

}  // namespace
}  // namespace korvel
