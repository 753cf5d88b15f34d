/*
 * Pins the exact payload bytes and the signing mode that each version accepts. The fixture holds
 * one key with its address, and its helpers build the payload, the raw signature and the verify
 * call from the same fixed arguments, so a test varies only the version or the signature.
 */
#include "legacysign/complete_delete.h"

#include <gtest/gtest.h>

#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "legacysign/signature.h"
#include "util/hex.h"

namespace korvel::legacysign {
namespace {

TEST(CompleteDeletePayload, KeyOrderAndVersionOmittedWhenZero) {
  EXPECT_EQ(completeDeletePayload("task<1>", "0xabc", "0x02ff", "korvel-testnet",
                                  18446744073709551615u, 0),
            R"({"action":"complete_delete","chain_id":"korvel-testnet","miner_address":"0xabc",)"
            R"("nonce":18446744073709551615,"public_key":"0x02ff","task_id":"task\u003c1\u003e"})");
  // A zero nonce is still written; only a zero version loses its key.
  EXPECT_EQ(completeDeletePayload("t", "m", "k", "c", 0, 2),
            R"({"action":"complete_delete","chain_id":"c","miner_address":"m","nonce":0,)"
            R"("public_key":"k","task_id":"t","version":2})");
}

class VerifyCompleteDeleteTest : public ::testing::Test {
 protected:
  // Declared first because the address and the public key below are initialised from it, and
  // members are initialised in declaration order.
  Secp256k1PrivateKey key = *Secp256k1PrivateKey::fromBytes(keccak256(asBytes("deleter")));
  std::string address = "0x" + hexEncode(ethAddress(key.publicKey()));
  std::string publicKey = "0x" + hexEncode(key.publicKey().compressed());

  std::string payload(int64_t version) const {
    return completeDeletePayload("task-1", address, publicKey, "korvel-1", 7, version);
  }
  // The literals must match those in payload(), or each signature made by the helpers would fail.
  Result<void> verify(int64_t version, const std::string& sig) const {
    return VerifyCompleteDelete("task-1", address, publicKey, "korvel-1", 7, version, sig);
  }
  std::string rawSignature(int64_t version) const {
    return "0x" + hexEncode(key.sign(payloadHash(asBytes(payload(version)))));
  }
};

TEST_F(VerifyCompleteDeleteTest, VersionZeroIsRawMode) {
  EXPECT_TRUE(verify(0, rawSignature(0)));
  EXPECT_TRUE(verify(-1, "0x" + hexEncode(key.sign(payloadHash(asBytes(payload(-1)))))));
  // A signature made in the wrong mode still recovers to some address, just not this one, so the
  // error is a mismatch that names the recovered address.
  auto personal = verify(0, signPayload(asBytes(payload(0)), key).signature);
  ASSERT_FALSE(personal);
  EXPECT_TRUE(personal.error().text().starts_with(
      "signature does not match expected address: recovered=0x"));
}

TEST_F(VerifyCompleteDeleteTest, PositiveVersionIsPersonalSign) {
  EXPECT_TRUE(verify(1, signPayload(asBytes(payload(1)), key).signature));
  EXPECT_FALSE(verify(1, rawSignature(1)));
}

TEST_F(VerifyCompleteDeleteTest, EveryArgumentIsSigned) {
  // One valid signature is reused, and each call below departs from what it covers.
  std::string sig = rawSignature(0);
  EXPECT_FALSE(VerifyCompleteDelete("task-2", address, publicKey, "korvel-1", 7, 0, sig));
  EXPECT_FALSE(VerifyCompleteDelete("task-1", address, "0x03", "korvel-1", 7, 0, sig));
  EXPECT_FALSE(VerifyCompleteDelete("task-1", address, publicKey, "korvel-2", 7, 0, sig));
  EXPECT_FALSE(VerifyCompleteDelete("task-1", address, publicKey, "korvel-1", 8, 0, sig));
  // The payload carries the address as given, so another letter case is another payload.
  std::string checksummed = AccountAddress(key.publicKey());
  EXPECT_FALSE(VerifyCompleteDelete("task-1", checksummed, publicKey, "korvel-1", 7, 0, sig));
  EXPECT_EQ(verify(0, "").error().text(), "missing signature");
}

}  // namespace
}  // namespace korvel::legacysign
