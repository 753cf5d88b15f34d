/*
 * Runs the key functions on one fixed private key and on malformed texts. Equivalent spellings of
 * the public key must give one address, and each bad text must fail in all three functions, with
 * the wording that each of them uses. Because callers see these texts, the comparisons are exact.
 */
#include "x/agentkey/types/public_keys.h"

#include <gtest/gtest.h>

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "crypto/secp256k1.h"
#include "util/hex.h"

namespace korvel::agentkey {
namespace {

Secp256k1PrivateKey testKey() {
  return *Secp256k1PrivateKey::fromHex(
      "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
}

TEST(PublicKeys, BothFormsGiveOneAddress) {
  auto pub = testKey().publicKey();
  const std::string compressed = hexEncode(pub.compressed());
  const std::string uncompressed = hexEncode(pub.uncompressed());
  EthAddress eth = ethAddress(pub);
  // The functions under test use the same helpers, so this value alone would not expose a fault in
  // them; the literal at the end of the test does.
  const std::string wantHex = "0x" + hexEncode(eth);
  const std::string wantBech = chain::accAddressToBech32(eth);

  for (const std::string& text : {compressed, uncompressed, "0x" + compressed}) {
    EXPECT_TRUE(ValidatePublicKey(text)) << text;
    EXPECT_EQ(AddressFromPublicKey(text), wantBech) << text;
    EXPECT_EQ(AgentKeyAddress(text), wantHex) << text;
  }
  // The well-known address of this key.
  EXPECT_EQ(wantHex, "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
}

TEST(PublicKeys, Refusals) {
  auto pub = testKey().publicKey();
  const std::string compressed = hexEncode(pub.compressed());
  // One prefix byte and 32 more make 33 bytes, so the length check passes and the refusal must
  // come from parsing.
  std::string badPoint = "02" + std::string(64, 'f');  // x beyond the field: no point
  // Likewise 1 + 64 = 65 bytes, the uncompressed length.
  std::string badUncompressed = "04" + std::string(128, '1');
  // An empty agentAddress means that only the failure is checked, not its text, because
  // AgentKeyAddress hands on the parser's own error there.
  struct Case {
    std::string text;
    std::string validate, address, agentAddress;
  } cases[] = {
      {"0X" + compressed, "public key is not hex", "public key is not hex", "public key is not hex"},
      {"zz", "public key is not hex", "public key is not hex", "public key is not hex"},
      {"abc", "public key is not hex", "public key is not hex", "public key is not hex"},
      {badPoint, "invalid compressed public key", "invalid public key", ""},
      {badUncompressed, "invalid uncompressed public key", "invalid public key", ""},
      {"00112233", "public key must be 33-byte compressed or 65-byte uncompressed hex",
       "public key must be 33-byte compressed or 65-byte uncompressed hex",
       "invalid public key length"},
  };
  for (const auto& c : cases) {
    auto v = ValidatePublicKey(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.validate);
    auto a = AddressFromPublicKey(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().text(), c.address);
    auto h = AgentKeyAddress(c.text);
    ASSERT_FALSE(h) << c.text;
    if (!c.agentAddress.empty()) {
      EXPECT_EQ(h.error().text(), c.agentAddress);
    }
  }
}

}  // namespace
}  // namespace korvel::agentkey
