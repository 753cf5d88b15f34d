/*
 * Pins the mapping from CIDs and request hashes to lookup keys, using known SHA-256 digests as
 * expected values. The HashFromCID tests cover accepted spellings, other hash codes and unparsable
 * text; the last test covers the choice between hash and CID.
 */
#include "p2pnet/shard_cid.h"

#include <gtest/gtest.h>

#include "libp2p/multiformats/cid.h"

namespace korvel::p2pnet {
namespace {

using libp2p::Cid;
using libp2p::Multibase;
using libp2p::Multihash;

// The SHA-256 of "hello world" in lower-case hex.
constexpr const char* kHelloDigest =
    "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

TEST(HashFromCID, GivesTheLowerCaseSha256Digest) {
  auto cid = Cid::rawSha256(asBytes("hello world"));
  EXPECT_EQ(HashFromCID(cid.toString()).value(), kHelloDigest);
  // Another multibase changes only how the CID is spelled, so the digest must stay the same, in
  // lower case even for upper-case input.
  EXPECT_EQ(HashFromCID(cid.toString(Multibase::kBase32Upper)).value(), kHelloDigest);
  EXPECT_EQ(HashFromCID(cid.toString(Multibase::kBase58Btc)).value(), kHelloDigest);
  // A version-0 CID is a sha2-256 multihash too.
  EXPECT_EQ(HashFromCID("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N").value(),
            "9dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9");
}

TEST(HashFromCID, NamesAnotherHashCodeInDecimal) {
  // A well-formed CID whose multihash holds the data itself under code 0: it parses, and fails
  // only at the hash code check.
  auto identity = Cid::v1(0x55, Multihash::identity(asBytes("abc")));
  EXPECT_EQ(HashFromCID(identity.toString()).error().text(),
            "shard cid must be sha2-256, got code 0");
  // The digest is 64 filler bytes, since only the code is judged; 0x13 is printed as 19.
  auto sha512 = Cid::v1(0x55, Multihash::wrap(0x13, Bytes(64, 1)));
  EXPECT_EQ(HashFromCID(sha512.toString()).error().text(),
            "shard cid must be sha2-256, got code 19");
}

TEST(HashFromCID, RefusesTextThatIsNoCid) {
  for (const char* text : {"", "hello", "bafkrei", "zzzz"}) {
    SCOPED_TRACE(text);
    auto r = HashFromCID(text);
    ASSERT_FALSE(r);
    // Only the prefix is fixed; what follows it is the CID parser's own text.
    EXPECT_TRUE(r.error().text().starts_with("invalid shard cid: ")) << r.error().text();
  }
}

TEST(ShardLookupKey, HashFirstThenTheCidsDigest) {
  const std::string cid = Cid::rawSha256(asBytes("abc")).toString();
  // The SHA-256 of "abc", the content the CID above is made from.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string hash, cid, want;
  } cases[] = {
      {"0xABcd", "", "abcd"},
      {"0XAB", "", "ab"},  // folded first, so an upper-case prefix goes too
      {"ab", cid, "ab"},     // the hash wins
      {"", cid, digest},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto got = shardLookupKey(c.hash, c.cid);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.hash << " " << c.cid;
  }
  // With no hash, the CID error must come through without a second prefix.
  auto bad = shardLookupKey("", "zzzz");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid shard cid: "));
}

}  // namespace
}  // namespace korvel::p2pnet
