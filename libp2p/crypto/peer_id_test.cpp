/*
 * Checks peer ids against fixed key and id pairs, then with freshly generated keys. The fixed
 * cases run one id through text, CID and binary forms and back to the key; the later tests cover
 * prefixes, rejected input, ordering and hashing.
 */
#include "libp2p/crypto/peer_id.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "libp2p/multiformats/multicodec.h"
#include "util/hex.h"

namespace korvel::libp2p {
namespace peer_id_test {

Bytes hex(std::string_view h) { return hexDecode(h).value(); }

TEST(PeerId, DerivesIdsFromTheSpecKeys) {
  struct Case {
    const char* name;
    const char* publicHex;
    const char* id;
    uint64_t hashCode;
  };
  // The marshalled lengths are 36, 37 and 95 bytes, so the first two fall under the 42-byte inline
  // limit and the third must be hashed.
  const Case cases[] = {
      {"Ed25519", "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
       "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", multicodec::kIdentity},
      {"Secp256k1", "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
       "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY", multicodec::kIdentity},
      {"ECDSA",
       "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d"
       "83abab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec0"
       "34e9f77c409e62",
       "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk", multicodec::kSha2_256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PublicKey::unmarshal(hex(c.publicHex)).value();
    auto id = PeerId::fromPublicKey(key);
    EXPECT_EQ(id.toString(), c.id);
    EXPECT_EQ(PeerId::parse(c.id).value(), id);
    // The CID text differs from the base58btc text but carries the same multihash, so parsing it
    // must give an equal id.
    EXPECT_EQ(PeerId::parse(id.toCidString()).value(), id);
    EXPECT_EQ(PeerId::fromBytes(id.bytes()).value(), id);
    EXPECT_TRUE(id.matches(key));

    // value() unwraps the Result, which must succeed for hashed ids too; only the optional inside
    // tells the two kinds apart.
    auto inlined = id.inlinedPublicKey().value();
    if (c.hashCode == multicodec::kIdentity) {
      ASSERT_TRUE(inlined);
      EXPECT_EQ(*inlined, key);
    } else {
      EXPECT_FALSE(inlined);
    }
  }
}

TEST(PeerId, CidFormOfTheSpecExample) {
  auto id = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe").value();
  // The input was a CID, yet toString gives base58btc: the id keeps the multihash and not the text
  // it came from.
  EXPECT_EQ(id.toString(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(id.toCidString(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
}

TEST(PeerId, KeysOfEachTypeGiveTheExpectedPrefix) {
  auto ed = PrivateKey::generateEd25519().value();
  auto k1 = PrivateKey::generateSecp256k1().value();
  EXPECT_TRUE(PeerId::fromPublicKey(ed.publicKey()).toString().starts_with("12D3KooW"));
  EXPECT_TRUE(PeerId::fromPublicKey(k1.publicKey()).toString().starts_with("16Uiu2HA"));
  EXPECT_FALSE(PeerId::fromPublicKey(ed.publicKey()).matches(k1.publicKey()));
}

TEST(PeerId, EmptyIdAndBadInput) {
  PeerId empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.toString(), "");
  EXPECT_TRUE(empty.bytes().empty());
  EXPECT_FALSE(PeerId::parse(""));
  // The Ed25519 id from the first test with its last character cut off.
  EXPECT_FALSE(PeerId::parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p"));
  // 0x12 names sha2-256 and 0x14 announces 20 digest bytes, but only four follow, and a peer id
  // needs 32.
  EXPECT_FALSE(PeerId::fromBytes(hex("1214deadbeef")));
  // An identity id whose digest is no key parses, but yields no key.
  auto odd = PeerId::fromBytes(hex("0003616263")).value();
  // This tests the Result and not the optional: a nullopt would count as success, so the call has
  // to report an error.
  EXPECT_FALSE(odd.inlinedPublicKey());
}

TEST(PeerId, OrdersAndHashesByBytes) {
  auto a = PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());
  auto b = PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());
  // The second a must hash and compare equal to the first, leaving two elements.
  std::unordered_set<PeerId> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(a < b, a.bytes() < b.bytes());
}

}  // namespace
}  // namespace korvel::libp2p
