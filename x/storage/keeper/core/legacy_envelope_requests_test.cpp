/*
 * Exercises the put and revoke checks against the fixture's keeper with recording neighbour
 * services. The put tests start from one complete JSON payload, change a member or a message
 * field, and compare the decoded request or the full error text. The owner comparison is tested
 * directly on requireSigner. The revoke tests store envelopes under several shares and then vary
 * the ids, the signer and the stored intent owners.
 */
#include "x/storage/keeper/core/legacy_envelope_requests.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/address.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

using nlohmann::json;
using testing::bech;

// Must equal the chain id of the fixture's context, or the payloads meant to pass would stop at
// the chain check.
const std::string kChain = "korvel-test-1";

// Gives the form a payload's owner takes. It starts with a two-character prefix, which the tests
// cut off with substr(2) to build other spellings.
std::string hexOf(const std::string& bech32) {
  return config::Bech32ToLegacyAddress(bech32).value();
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class LegacyEnvelopeRequestsTest : public testing::KeeperTest {
 protected:
  // services_ is a member of this class and so is already built when the body runs and hands its
  // services to the keeper.
  LegacyEnvelopeRequestsTest() { keeper_.SetNeighbourServices(services_.all()); }

  // A payload of the signer bech(0x41) for intent_a on this chain, with its credentials.
  static json payload() {
    // The credentials hold non-empty, non-zero values, such as account_nonce 7 and agent_nonce 9,
    // so a test can tell a dropped field from a kept one. The empty mode leads to the default
    // share mode, and unknown_member shows that members without a field are ignored.
    return {{"chain_id", kChain},
            {"intent_id", "intent_a"},
            {"owner", hexOf(bech(0x41))},
            {"recipient", "0x" + std::string(40, 'b')},
            {"recipient_type", "address"},
            {"algorithm", "x25519-chacha20poly1305"},
            {"encrypted_data_key", "ZWRr"},
            {"data_key_hash", std::string(64, 'd')},
            {"nonce", "bm9uY2U="},
            {"kdf",
             {{"name", "argon2id"},
              {"salt", "c2FsdA=="},
              {"memory_kib", 65536},
              {"iterations", 3},
              {"parallelism", 1}}},
            {"expires_at_unix", 1800000000},
            {"account_nonce", 7},
            {"public_key", "02abcd"},
            {"signature", "0xsig"},
            {"ephemeral_public_key", "epk"},
            {"salt", "share-salt"},
            {"listing_id", "listing-1"},
            {"key_epoch", 2},
            {"agent_key_id", "agent-1"},
            {"agent_nonce", 9},
            {"agent_public_key", "03ef"},
            {"agent_signature", "0xagentsig"},
            {"mode", ""},
            {"unknown_member", {1, 2, 3}}};
  }
  // Signer and intent id agree with the unchanged payload, so a refusal comes from what the test
  // altered.
  static v1::MsgPutKeyEnvelope put(const std::string& recipientType, const json& p) {
    v1::MsgPutKeyEnvelope m;
    m.set_signer(bech(0x41));
    m.set_intent_id("intent_a");
    m.set_recipient_type(recipientType);
    m.set_legacy_request(p.dump());
    return m;
  }
  std::string errorOf(const v1::MsgPutKeyEnvelope& m) {
    auto r = verifyLegacyPutKeyEnvelope(k(), ctx(), m);
    // Success becomes "ok", so a passing message and a refused one can be compared in the same
    // way.
    return r ? "ok" : r.error().text();
  }

  // Takes the base fixture's keeper, which exists before this class's members are initialised.
  testing::RecordingServices services_{keeper_};
};

TEST_F(LegacyEnvelopeRequestsTest, TheRecipientTypePicksThePayloadsForm) {
  // change holds the members to overwrite in the base payload; the other columns are what the
  // verified result must show.
  struct Case {
    std::string type;
    json change;
    std::string recipient, recipientType, mode;
    bool credentialsKept;
  };
  // Twenty bytes of 0xbb are the account the payload writes as forty "b" digits. The address form
  // must return this spelling, while the plain envelope form returns the payload's text unchanged.
  const std::string checksummed = hexOf(chain::accAddressToBech32(Bytes(20, 0xbb)));
  // The rows cover the three branches of the decoding. "share" and "passcode" ignore the payload's
  // recipient and recipient_type, "address" normalizes the recipient and passes on text that is no
  // address, and the remaining types use the envelope request as it stands.
  for (const auto& c : std::vector<Case>{
           {"share", {}, "passcode", "share", "link_fragment", false},
           {"passcode", {{"mode", "qr"}}, "passcode", "passcode", "qr", false},
           {"address", {}, checksummed, "address", "address", false},
           {"address",
            {{"recipient", "not-an-address"}},
            "not-an-address",
            "address",
            "address",
            false},
           // An empty type takes the payload's, whatever it says.
           {"",
            {{"recipient_type", "anything"}},
            "0x" + std::string(40, 'b'),
            "anything",
            "",
            true},
           {"address-like",
            {{"recipient_type", "address-like"}},
            "0x" + std::string(40, 'b'),
            "address-like",
            "",
            true},
       }) {
    // Built afresh for each row, so one row's changes do not leak into the next.
    json p = payload();
    for (auto& [key, value] : c.change.items()) p[key] = value;
    auto got = verifyLegacyPutKeyEnvelope(k(), ctx(), put(c.type, p));
    ASSERT_TRUE(got) << c.type << ": " << got.error().text();
    EXPECT_EQ(got->recipient, c.recipient) << c.type;
    // The recipient is held twice, beside the request and inside it, and both must agree.
    EXPECT_EQ(got->request.recipient, c.recipient) << c.type;
    EXPECT_EQ(got->request.recipient_type, c.recipientType) << c.type;
    EXPECT_EQ(got->mode, c.mode) << c.type;
    // The envelope's content always travels.
    EXPECT_EQ(got->request.encrypted_data_key, "ZWRr");
    // The final true is the present flag, set because the payload carried a kdf object.
    EXPECT_EQ(got->request.kdf, (PasscodeKDFParams{"argon2id", "c2FsdA==", 65536, 3, 1, true}));
    EXPECT_EQ(got->request.expires_at_unix, 1800000000);
    EXPECT_EQ(got->request.key_epoch, 2u);
    EXPECT_EQ(got->request.listing_id, "listing-1");
    // The share forms leave the payload's own credentials behind.
    EXPECT_EQ(got->request.signature.empty(), !c.credentialsKept) << c.type;
    EXPECT_EQ(got->request.account_nonce == 0, !c.credentialsKept) << c.type;
    EXPECT_EQ(got->request.agent_key_id.empty(), !c.credentialsKept) << c.type;
    EXPECT_EQ(got->request.agent_nonce == 0, !c.credentialsKept) << c.type;
    // This field splits the forms differently from the credentials: an address share carries it
    // over, while a passcode share's record has no such member.
    EXPECT_EQ(got->request.ephemeral_public_key.empty(), c.type == "passcode" || c.type == "share");
  }
}

TEST_F(LegacyEnvelopeRequestsTest, OnlyTheHexFormOfTheSignersAccountMatches) {
  const std::string hex = hexOf(bech(0x41));
  struct Case {
    std::string owner;
    bool ok;
  };
  // The case of the digits and the prefix do not matter: none, "0x" and "0X" all match. The
  // signer's own bech32 text is refused although it names the same account, as are another
  // account, an empty owner and one byte too many.
  for (const auto& c : std::vector<Case>{{hex, true},
                                         {lower(hex.substr(2)), true},
                                         {"0x" + upper(hex.substr(2)), true},
                                         {"0X" + lower(hex.substr(2)), true},
                                         {bech(0x41), false},
                                         {hexOf(bech(0x42)), false},
                                         {"", false},
                                         {hex + "00", false}}) {
    auto r = requireSigner(bech(0x41), c.owner);
    EXPECT_EQ(r.has_value(), c.ok) << c.owner;
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrInvalidClientSignature));
      // The owner appears exactly as the payload spelled it, without quotes, so an empty owner
      // leaves two spaces in a row.
      EXPECT_EQ(r.error().text(), "legacy payload signer " + c.owner + " does not match " +
                                      bech(0x41) + ": invalid client signature");
    }
  }
}

TEST_F(LegacyEnvelopeRequestsTest, PutRefusalsComeInTheirOrder) {
  // Works on its own copy of the payload. A discarded JSON value marks the member for removal,
  // which keeps removal apart from setting it to null.
  auto with = [](json p, const char* key, json value) {
    if (value.is_discarded()) {
      p.erase(key);
    } else {
      p[key] = value;
    }
    return p;
  };
  auto missingChain = with(payload(), "chain_id", json(json::value_t::discarded));
  missingChain["owner"] = bech(0x41);  // the chain is looked at before the signer
  v1::MsgPutKeyEnvelope otherIntent = put("", payload());
  // The message is changed here and the payload left alone, so chain and signer pass and the
  // intent check is reached.
  otherIntent.set_intent_id("intent_b");
  v1::MsgPutKeyEnvelope empty = put("", payload());
  empty.set_legacy_request("");
  v1::MsgPutKeyEnvelope broken = put("", payload());
  // JSON cut off after the colon, so the parser itself fails rather than a member check.
  broken.set_legacy_request("{\"chain_id\":");
  v1::MsgPutKeyEnvelope array = put("share", payload());
  // Valid JSON whose top level is no object; the decoder refuses it before looking for members.
  array.set_legacy_request("[1]");
  struct Case {
    v1::MsgPutKeyEnvelope msg;
    std::string error;
  };
  // The "owner" row fails while decoding, because the base payload says "address". The type errors
  // name the JSON kind found, the member and the wanted type. A range error shows the number
  // itself, as with -1 for key_epoch.
  for (const auto& c : std::vector<Case>{
           {put("", missingChain), "legacy payload chain_id is required: invalid request"},
           {put("address", with(payload(), "chain_id", "korvel-other")),
            "legacy payload chain_id \"korvel-other\" does not match chain \"korvel-test-1\": "
            "invalid request"},
           {put("owner", payload()),
            "recipient type does not match the payload: invalid client "
            "signature"},
           {otherIntent, "intent id does not match the payload: invalid client signature"},
           {empty, "legacy_request is required: invalid request"},
           {put("", with(payload(), "expires_at_unix", "1800000000")),
            "invalid legacy_request: cannot decode string into member expires_at_unix of type "
            "int64: invalid request"},
           {put("share", with(payload(), "key_epoch", -1)),
            "invalid legacy_request: cannot decode number -1 into member key_epoch of type "
            "uint32: invalid request"},
           {put("address", with(payload(), "kdf", "argon2id")),
            "invalid legacy_request: cannot decode string into member kdf of type object: invalid "
            "request"},
           {put("", with(payload(), "account_nonce", 1.5)),
            "invalid legacy_request: cannot decode number with a fraction or exponent into member "
            "account_nonce of type uint64: invalid request"},
           {array,
            "invalid legacy_request: cannot decode array into the request object: invalid "
            "request"},
       }) {
    EXPECT_EQ(errorOf(c.msg), c.error);
  }
  // The middle of this text is the JSON library's wording, so only the parts added around it are
  // compared.
  const std::string brokenError = errorOf(broken);
  EXPECT_TRUE(brokenError.starts_with("invalid legacy_request: ")) << brokenError;
  EXPECT_TRUE(brokenError.ends_with(": invalid request")) << brokenError;
  // Null members leave their fields empty.
  EXPECT_EQ(errorOf(put("", with(payload(), "signature", nullptr))), "ok");
}

class LegacyRevokeShareTest : public LegacyEnvelopeRequestsTest {
 protected:
  void SetUp() override {
    // Only intent_a is stored. intent_gone stays absent to produce the missing-intent refusal, and
    // intent_v is added by the test that needs a second owner.
    putIntent(testing::paidIntent("intent_a", bech(0x41)));
    // env_2 is stored before env_1 although the test expects env_1 first, so the expected order
    // follows the ids and not the insertion.
    for (auto [id, share, intent] : {std::tuple{"env_2", "share_1", "intent_a"},
                                     {"env_1", "share_1", "intent_a"},
                                     {"env_3", "share_2", "intent_a"},
                                     {"env_4", "share_gone", "intent_gone"},
                                     {"env_5", "share_mixed", "intent_v"},
                                     {"env_6", "share_mixed", "intent_a"}}) {
      v1::KeyEnvelope e;
      e.set_envelope_id(id);
      e.set_share_id(share);
      e.set_intent_id(intent);
      services_.envelopes[id] = e;
    }
  }
  // The message's share id and the payload's are separate arguments so that a test can make them
  // disagree.
  static v1::MsgRevokeShare revoke(const std::string& shareId, const std::string& payloadShare) {
    v1::MsgRevokeShare m;
    m.set_signer(bech(0x41));
    m.set_share_id(shareId);
    // The owner is written in lower case, which the signer check accepts. Members left out, such
    // as account_nonce, keep their defaults.
    m.set_legacy_request(json{
        {"chain_id", kChain},
        {"share_id", payloadShare},
        {"owner", lower(hexOf(bech(0x41)))},
        {"signature",
         "0xsig"}}.dump());
    return m;
  }
};

TEST_F(LegacyRevokeShareTest, ReturnsTheSharesEnvelopesForTheCurrentOwner) {
  auto got = verifyLegacyRevokeShare(k(), ctx(), revoke("share_1", "share_1"));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->envelopes.size(), 2u);
  EXPECT_EQ(got->envelopes[0].envelope_id(), "env_1");
  EXPECT_EQ(got->envelopes[1].envelope_id(), "env_2");
  // The revoke request is decoded whole, so its signature is kept, unlike in the share forms of a
  // put.
  EXPECT_EQ(got->request.signature, "0xsig");
}

// A share id on two intents: only the envelopes on the signer's intent are handed out, also
// when another owner's envelope comes first.
TEST_F(LegacyRevokeShareTest, ACollidingShareYieldsOnlyTheSignersEnvelopes) {
  // env_5 now belongs to account 0x42 and env_6 to the signer 0x41, so the filter must skip the
  // first envelope and keep the second.
  putIntent(testing::paidIntent("intent_v", bech(0x42)));
  auto got = verifyLegacyRevokeShare(k(), ctx(), revoke("share_mixed", "share_mixed"));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->envelopes.size(), 1u);
  EXPECT_EQ(got->envelopes[0].envelope_id(), "env_6");
}

TEST_F(LegacyRevokeShareTest, Refusals) {
  auto errorOf = [&](const v1::MsgRevokeShare& m) {
    auto r = verifyLegacyRevokeShare(k(), ctx(), m);
    return r ? "ok" : r.error().text();
  };
  // The ids are equal here, so only the explicit test for an empty share id can refuse.
  EXPECT_EQ(errorOf(revoke("", "")),
            "share id does not match the payload: invalid client signature");
  EXPECT_EQ(errorOf(revoke("share_1", "share_2")),
            "share id does not match the payload: invalid client signature");
  // Here the ids match but no envelope carries the share. In the next case an envelope exists and
  // its intent does not, which gives a different error.
  EXPECT_EQ(errorOf(revoke("share_none", "share_none")), "share not found");
  EXPECT_EQ(errorOf(revoke("share_gone", "share_gone")), "intent not found");
  auto other = revoke("share_1", "share_1");
  // Changes the signer alone. The payload still names account 0x41, and the error repeats its
  // lower-case spelling.
  other.set_signer(bech(0x42));
  EXPECT_EQ(errorOf(other), "legacy payload signer " + lower(hexOf(bech(0x41))) +
                                " does not match " + bech(0x42) + ": invalid client signature");

  // The intent passed to a new owner: the envelopes' creator may no longer revoke.
  putIntent(testing::paidIntent("intent_a", bech(0x43)));
  // Signer and payload still agree, so this refusal comes from the ownership step, which looks at
  // the intent's owner as stored now.
  EXPECT_EQ(errorOf(revoke("share_2", "share_2")),
            "signer is not the current intent owner: invalid request");
}

}  // namespace
}  // namespace korvel::storage
