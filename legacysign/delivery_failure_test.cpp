/*
 * Covers the message checks, the signer list and the signed report. Each test starts from
 * validMsg, which passes ValidateBasic, and changes only what it is about, so a refusal can be
 * traced to that change. The last test follows the whole path from message to report, payload and
 * gateway signature.
 */
#include "legacysign/delivery_failure.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "crypto/keccak.h"
#include "legacysign/signature.h"
#include "x/storage/types/errors.h"

namespace korvel::legacysign {
namespace {

namespace v1 = korvel::storage::v1;

// Accounts are 20 bytes of one repeated value, so the signer (1) and the miner (2) get different
// addresses.
Bytes account(uint8_t fill) { return Bytes(20, fill); }

v1::MsgReportDeliveryFailure validMsg() {
  v1::MsgReportDeliveryFailure m;
  m.set_signer(chain::accAddressToBech32(account(1)));
  m.set_miner_address(chain::accAddressToBech32(account(2)));
  m.set_intent_id("intent-1");
  m.set_shard_hash(std::string(64, 'c'));
  m.set_failure_class("pull_timeout");
  m.set_occurred_at_unix(1700000000);
  // ValidateBasic asks only for a non-empty signature, so this text is enough; a real one is made
  // in the payload test.
  m.set_gateway_signature("0xsig");
  return m;
}

TEST(ValidateBasic, AcceptsTheThreeFailureClasses) {
  for (const char* failureClass : {"pull_timeout", "transport_dead", "read_tunnel_dead"}) {
    v1::MsgReportDeliveryFailure m = validMsg();
    m.set_failure_class(failureClass);
    EXPECT_TRUE(ValidateBasic(m)) << failureClass;
  }
}

// Each case breaks a valid message and expects the exact text and code, so both the choice of
// error and its wording are fixed.
TEST(ValidateBasic, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(v1::MsgReportDeliveryFailure&)> change;
    uint32_t code;
    std::string text;
  };
  // A wrapped error reads as the reason, a colon and then the registered text. The registered part
  // is taken from the constant, so only the reason is spelled out here.
  const std::string signerText =
      "signer must be a bech32 address: " + std::string(storage::ErrInvalidSigner.text);
  const std::vector<Case> cases = {
      {"empty signer", [](auto& m) { m.set_signer(""); }, 1100, signerText},
      {"hex signer", [](auto& m) { m.set_signer("0x0101010101010101010101010101010101010101"); },
       1100, signerText},
      {"bad miner", [](auto& m) { m.set_miner_address("cosmos1abc"); }, 1100,
       "miner_address must be a bech32 address: " + std::string(storage::ErrInvalidSigner.text)},
      {"no intent", [](auto& m) { m.set_intent_id(""); }, 1101,
       "intent_id and shard_hash required: invalid request"},
      {"no hash", [](auto& m) { m.set_shard_hash(""); }, 1101,
       "intent_id and shard_hash required: invalid request"},
      {"trailing blank", [](auto& m) { m.set_failure_class("pull_timeout "); }, 1128,
       "invalid failure_class"},
      {"capitals", [](auto& m) { m.set_failure_class("PULL_TIMEOUT"); }, 1128,
       "invalid failure_class"},
      {"empty class", [](auto& m) { m.set_failure_class(""); }, 1128, "invalid failure_class"},
      {"zero time", [](auto& m) { m.set_occurred_at_unix(0); }, 1101,
       "occurred_at_unix must be > 0: invalid request"},
      {"negative time", [](auto& m) { m.set_occurred_at_unix(-5); }, 1101,
       "occurred_at_unix must be > 0: invalid request"},
      {"no signature", [](auto& m) { m.set_gateway_signature(""); }, 1101,
       "gateway_signature required: invalid request"},
      // The earlier check wins.
      {"class and time",
       [](auto& m) {
         // Both the class and the time are wrong. The class is checked first, so the code is 1128
         // and not the 1101 that a zero time gives by itself.
         m.set_failure_class("x");
         m.set_occurred_at_unix(0);
       },
       1128, "invalid failure_class"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so changes do not add up.
    v1::MsgReportDeliveryFailure m = validMsg();
    c.change(m);
    auto got = ValidateBasic(m);
    // Stops the test on an unexpected success, as there would be no error to read below.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
    // The code is a pointer, so it must be known to be set before the next two checks read through
    // it.
    ASSERT_NE(got.error().code(), nullptr) << c.name;
    EXPECT_EQ(got.error().code()->codespace, "storage") << c.name;
    EXPECT_EQ(got.error().code()->code, c.code) << c.name;
  }
}

TEST(GetSigners, TheDecodedSignerOrAnEmptyAccount) {
  v1::MsgReportDeliveryFailure m = validMsg();
  EXPECT_EQ(GetSigners(m), std::vector<Bytes>{account(1)});
  m.set_signer("not bech32");
  // One empty account is expected, not an empty list.
  EXPECT_EQ(GetSigners(m), std::vector<Bytes>{Bytes()});
}

TEST(DeliveryFailureReport, PayloadAndGatewaySignature) {
  v1::MsgReportDeliveryFailure m = validMsg();
  m.set_intent_id("i<1>");
  DeliveryFailureReport report = deliveryFailureReportOf(m);
  EXPECT_EQ(report.version, 1);
  std::string payload = deliveryFailureReportPayload(report);
  EXPECT_EQ(payload, R"({"version":1,"signer":")" + m.signer() + R"(","miner_address":")" +
                         m.miner_address() + R"(","intent_id":"i\u003c1\u003e","shard_hash":")" +
                         std::string(64, 'c') +
                         R"(","failure_class":"pull_timeout","occurred_at_unix":1700000000})");

  auto gateway = *Secp256k1PrivateKey::fromBytes(keccak256(asBytes("gateway")));
  SignedPayload signed_ = signPayload(asBytes(payload), gateway);
  // The address comes from the public key returned with the signature, which ties the signature to
  // the key that made it.
  auto address = PublicKeyAddress(signed_.publicKey);
  ASSERT_TRUE(address);
  EXPECT_TRUE(verifyInfraSignature(*address, signed_.signature, asBytes(payload)));
  // One second more turns 1700000000 into 1700000001 in the payload, so the old signature no
  // longer matches the gateway's address.
  report.occurredAtUnix += 1;
  EXPECT_FALSE(verifyInfraSignature(*address, signed_.signature,
                                    asBytes(deliveryFailureReportPayload(report))));
}

}  // namespace
}  // namespace korvel::legacysign
