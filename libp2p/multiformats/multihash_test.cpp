/*
 * Checks building, strict decoding and comparison of multihashes, mostly against hex vectors.
 */
#include "libp2p/multiformats/multihash.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel::libp2p {
namespace {

Bytes hex(std::string_view h) { return hexDecode(h).value(); }

TEST(Multihash, BuildsSha256AndIdentityForms) {
  auto sha = Multihash::sha2_256(asBytes("hello world"));
  // 12 is the sha2-256 code and 20 is hex for the 32-byte length.
  EXPECT_EQ(hexEncode(sha.bytes()),
            "1220b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  EXPECT_EQ(sha.code(), multicodec::kSha2_256);
  EXPECT_EQ(sha.digest().size(), 32u);

  auto id = Multihash::identity(asBytes("abc"));
  EXPECT_EQ(hexEncode(id.bytes()), "0003616263");
  EXPECT_EQ(asChars(id.digest()), "abc");
}

TEST(Multihash, DecodeTakesExactlyOneMultihash) {
  auto m = Multihash::decode(hex("1204deadbeef")).value();
  EXPECT_EQ(m.code(), 0x12u);
  EXPECT_EQ(hexEncode(m.digest()), "deadbeef");
  EXPECT_EQ(m, Multihash::wrap(0x12, hex("deadbeef")));

  // The four-byte digest is once a byte short and once a byte over. 8000 writes code 0 in two
  // bytes, and the last row gives a length of 2^64 - 1, far above kMaxDigestSize.
  const char* bad[] = {"", "12", "1204deadbe", "1204deadbeef00", "8000", "12ffffffffffffffffff01"};
  for (const char* h : bad) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(Multihash::decode(hex(h)));
  }
}

TEST(Multihash, HashesAndOrdersByBytes) {
  std::unordered_set<Multihash> set;
  set.insert(Multihash::identity(asBytes("a")));
  set.insert(Multihash::identity(asBytes("a")));
  set.insert(Multihash::identity(asBytes("b")));
  EXPECT_EQ(set.size(), 2u);
  // Code and length are equal here, so the digest byte decides.
  EXPECT_LT(Multihash::identity(asBytes("a")), Multihash::identity(asBytes("b")));
}

}  // namespace
}  // namespace korvel::libp2p
