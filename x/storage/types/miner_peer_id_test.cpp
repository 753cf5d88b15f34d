/*
 * Checks both entry points without node: key text goes through PeerIDForPublicKey and is compared
 * with one pinned id or with the id of another spelling of the same key, while address lists go
 * through ValidatePeerAddrs. Refused input is judged by its error text, which shows the stage that
 * stopped it. The generator's key and id are shared by the tests; the id also serves as the /p2p
 * part of valid addresses.
 */
#include "x/storage/types/miner_peer_id.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/keccak.h"
#include "crypto/secp256k1.h"
#include "util/hex.h"

namespace korvel::storage {
namespace {

// The key of secret 1 (the group's generator) and the id js-libp2p derives for it.
const std::string kGeneratorCompressed =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kGeneratorPeerId = "16Uiu2HAm3cuhhRL2msUuLF62KRSfneFDx94RsuouyW25Ho42cFMq";

TEST(PeerIDForPublicKey, PinnedIdAndEveryAcceptedSpelling) {
  auto key = *Secp256k1PublicKey::parse(*hexDecode(kGeneratorCompressed));
  // The uncompressed form is computed from the compressed one, so both spell the same point and
  // must give one id.
  std::string uncompressed = hexEncode(key.uncompressed());
  std::string upper = kGeneratorCompressed;
  // Only the hex letters change, as no "0x" has been added; an upper-case "0X" would be refused.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text :
       {kGeneratorCompressed, "0x" + kGeneratorCompressed, uncompressed, "0x" + uncompressed,
        " \t0x" + kGeneratorCompressed + "\n", upper}) {
    auto id = PeerIDForPublicKey(text);
    ASSERT_TRUE(id) << text << ": " << id.error().text();
    EXPECT_EQ(*id, kGeneratorPeerId) << text;
  }
}

// A secp256k1 key in libp2p's protobuf form takes 37 bytes, 4 of header and 33 of compressed
// point, which is under the 42-byte limit for embedding the key in the id instead of a SHA-256
// hash. That gives the constant "16Uiu2" start.
TEST(PeerIDForPublicKey, SecpIdsAreInlinedKeys) {
  for (const char* seed : {"a", "b", "c"}) {
    auto key = *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
    auto id = PeerIDForPublicKey(hexEncode(key.publicKey().compressed()));
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->starts_with("16Uiu2")) << *id;
    EXPECT_EQ(*PeerIDForPublicKey(hexEncode(key.publicKey().uncompressed())), *id);
  }
}

TEST(PeerIDForPublicKey, Refusals) {
  const std::string offCurve = "02" + std::string(64, 'f');  // x above the field prime
  struct Case {
    std::string text;
    std::string prefix;
  };
  // The key has 66 digits, so one more makes an odd 67 and fails as hex. Empty text decodes to
  // zero bytes and so fails only as a key, as do 32 bytes without the leading 02.
  const std::vector<Case> cases = {
      {"0X" + kGeneratorCompressed, "miner public key: "},  // only "0x" is a prefix here
      {"0x0x" + kGeneratorCompressed, "miner public key: "},
      {kGeneratorCompressed + "0", "miner public key: "},
      {"zz", "miner public key: "},
      {"", "miner public key is not a secp256k1 key: "},
      {kGeneratorCompressed.substr(2), "miner public key is not a secp256k1 key: "},
      {"05" + kGeneratorCompressed.substr(2), "miner public key is not a secp256k1 key: "},
      {offCurve, "miner public key is not a secp256k1 key: "},
  };
  for (const auto& c : cases) {
    auto got = PeerIDForPublicKey(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().text().starts_with(c.prefix)) << c.text << ": " << got.error().text();
    EXPECT_GT(got.error().text().size(), c.prefix.size()) << "the cause is kept";
  }
}

TEST(ValidatePeerAddrs, ListsAndEntries) {
  const std::string tcp = "/ip4/203.0.113.9/tcp/4001";
  EXPECT_TRUE(ValidatePeerAddrs(std::vector<std::string>{}));
  EXPECT_TRUE(ValidatePeerAddrs(std::vector<std::string>(8, tcp)));
  EXPECT_TRUE(ValidatePeerAddrs(std::vector<std::string>{
      " " + tcp + " ", "/dns4/m.example/tcp/4001/p2p/" + kGeneratorPeerId,
      "/ip4/198.51.100.1/tcp/4001/p2p/" + kGeneratorPeerId + "/p2p-circuit"}));

  struct Case {
    std::vector<std::string> addrs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>(9, tcp), "at most 8 peer addresses may be announced, got 9"},
      {{tcp, "  "}, "peer addresses must not be empty strings"},
      {{""}, "peer addresses must not be empty strings"},
  };
  for (const auto& c : cases) {
    auto got = ValidatePeerAddrs(c.addrs);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // The untrimmed address is quoted, followed by the parser's reason.
  for (const std::string& bad : {std::string(" ip4/1.2.3.4"), std::string("/ip4/300.1.1.1"),
                                 std::string("/nope/1"), std::string("/")}) {
    // The valid address comes first, so the loop must reach the second entry. The colon after the
    // quoted text tells a parser error from the "has no protocol" message.
    auto got = ValidatePeerAddrs(std::vector<std::string>{tcp, bad});
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().text().starts_with("peer address \"" + bad + "\": "))
        << got.error().text();
  }
}

}  // namespace
}  // namespace korvel::storage
