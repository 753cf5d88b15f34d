// Key envelopes through the module's Msg and Query services on the chain test host: a signed
// passcode request used twice, the query's scope refusal as a node answers it, key-derivation
// costs, a moderation hold, and a revoked address share barring later delegated puts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/address.h"
#include "crypto/sha256.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/envelopes/put_key_envelope.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage::testing {
namespace envelope_scenario_test {

using ::korvel::testing::Tx;
using ::korvel::testing::TxResult;
using ::testing::StartsWith;

constexpr int64_t kT0 = kGenesisTime + 10;
const std::string kIntentId = "intent_enc";

// Gives each test a paid, encrypted intent owned by owner_, along with builders for the messages
// that act on it. Puts and revocations travel as real transactions, while setIntent writes the
// intent directly and so can create states without a message for them.
class EnvelopeScenario : public StorageHostTest<ModuleServices> {
 protected:
  void SetUp() override {
    start();
    setIntent([](v1::Intent&) {});
  }
  // Builds the intent anew on each call, so changes from an earlier edit do not survive. Calling
  // it with an empty edit therefore lifts a hold set before.
  void setIntent(const std::function<void(v1::Intent&)>& edit) {
    write([&](chain::Context& ctx) -> Result<void> {
      v1::Intent i = paidIntent(kIntentId, owner_);
      i.mutable_encryption()->set_algorithm("aes-256-gcm");
      i.mutable_encryption()->set_key_hash("kh");
      edit(i);
      return keeper_.SetIntent(ctx, i);
    });
  }
  // The data key hash "kh" equals the one on the intent's encryption. Tests vary the nonce to get
  // separate authorizations, and override or add fields for other recipient types.
  nlohmann::json request(const std::string& nonce) const {
    return {{"chain_id", host_.chainId()}, {"intent_id", kIntentId},   {"owner", ownerHex_},
            {"algorithm", "aes-kw"},       {"encrypted_data_key", "k"}, {"data_key_hash", "kh"},
            {"nonce", nonce}};
  }
  // The count is 64 bits wide so that a test can ask for more iterations than 32 bits can hold.
  v1::MsgPutKeyEnvelope passcode(const std::string& nonce, int64_t iterations) const {
    nlohmann::json r = request(nonce);
    r["kdf"] = {{"name", "pbkdf2-sha256"}, {"salt", "c2FsdA=="}, {"iterations", iterations}};
    return msg("passcode", r);
  }
  v1::MsgPutKeyEnvelope msg(const std::string& type, const nlohmann::json& r) const {
    v1::MsgPutKeyEnvelope m;
    m.set_signer(owner_);
    m.set_intent_id(kIntentId);
    m.set_recipient_type(type);
    m.set_legacy_request(r.dump());
    return m;
  }
  // Sends one message, signed by the owner's account, in a block of its own five seconds after the
  // previous one. A refused message is reported in the result's code and log; a block that fails
  // as a whole is a test failure.
  template <class M>
  TxResult deliver(const M& m) {
    auto b = block(now_ += 5, {Tx::of({account(0x11)}, m)});
    EXPECT_TRUE(b) << b.error().text();
    return b ? b->txs.at(0) : TxResult{};
  }
  // For queries expected to succeed; an error fails the test and yields an empty response, so the
  // caller's checks can still run.
  v1::QueryKeyEnvelopesResponse envelopes(const v1::QueryKeyEnvelopesRequest& req) {
    auto r = host_.query<v1::QueryKeyEnvelopesResponse>("/korvel.storage.v1.Query/KeyEnvelopes",
                                                        req);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(v1::QueryKeyEnvelopesResponse{});
  }

  int64_t now_ = kT0;
  const std::string owner_ = bech(0x11);
  const std::string ownerHex_ = config::Bech32ToLegacyAddress(bech(0x11)).value();
};

TEST_F(EnvelopeScenario, ASignedPasscodeRequestIsUsedOnce) {
  auto first = deliver(passcode("n-1", 310000));
  ASSERT_EQ(first.code, 0u) << first.log;
  // The id is derived, not random: "env_" and the first 16 hex digits of the SHA-256 over these
  // joined fields. The nonce is one of them.
  const std::string base =
      host_.chainId() + "|" + kIntentId + "|" + ownerHex_ + "|passcode|passcode|n-1|0|" + owner_;
  const std::string id = "env_" + hexEncode(sha256(asBytes(base))).substr(0, 16);
  EXPECT_EQ(first.response<v1::MsgPutKeyEnvelopeResponse>(0)->envelope_id(), id);

  // The same request in a later block: the nonce has been spent, so the repeat is refused.
  auto second = deliver(passcode("n-1", 310000));
  EXPECT_EQ(second.codespace, "storage");
  EXPECT_EQ(second.code, 1117u);
  EXPECT_THAT(second.log, StartsWith("envelope authorization has already been used"));
}

TEST_F(EnvelopeScenario, AnUnscopedQueryIsAnInvalidArgument) {
  v1::QueryKeyEnvelopesRequest req;
  // A recipient type narrows a result but does not count as a scope, so the query is refused
  // although it is not empty.
  req.set_recipient_type("passcode");
  auto r = host_.query("/korvel.storage.v1.Query/KeyEnvelopes", chain::marshal(req));
  EXPECT_EQ(r.codespace, "storage");
  EXPECT_EQ(r.code, 1120u);
  // Code 3 is INVALID_ARGUMENT in gRPC.
  EXPECT_EQ(r.grpcCode, 3u);
  EXPECT_EQ(r.log, "key envelope query requires one of intent_id, share_id, owner or recipient");
}

TEST_F(EnvelopeScenario, PasscodeKdfCostsAndAHold) {
  auto stored = deliver(passcode("n-1", 310000));
  ASSERT_EQ(stored.code, 0u) << stored.log;
  v1::QueryKeyEnvelopesRequest byIntent;
  byIntent.set_intent_id(kIntentId);
  auto listed = envelopes(byIntent);
  ASSERT_EQ(listed.envelopes_size(), 1);
  EXPECT_EQ(listed.envelopes(0).kdf().iterations(), 310000);

  // One iteration under the minimum; the 310000 accepted above is the minimum itself.
  auto weak = deliver(passcode("n-2", 309999));
  EXPECT_EQ(weak.code, 1101u);
  EXPECT_THAT(weak.log, StartsWith("pbkdf2 iterations 309999 below the minimum 310000"));

  const auto before = keysUnder(kKeyEnvelopePrefix);
  // This is 2^32 + 1000, which would shrink to 1000 if cut to 32 bits. It must be refused, and the
  // unchanged key list shows that nothing was stored.
  auto wide = deliver(passcode("n-3", 4294968296));
  EXPECT_EQ(wide.codespace, "storage");
  EXPECT_EQ(wide.code, 1101u);
  EXPECT_EQ(keysUnder(kKeyEnvelopePrefix), before);

  setIntent([](v1::Intent& i) { i.set_access_reason("governance_freeze"); });
  auto held = deliver(passcode("n-4", 310000));
  EXPECT_EQ(held.code, 1101u);
  EXPECT_THAT(held.log, StartsWith("intent distribution is stopped (access_reason=governance_freeze)"));
  setIntent([](v1::Intent&) {});
  // The nonce refused during the hold works now, so a refused put does not use it up.
  EXPECT_EQ(deliver(passcode("n-4", 310000)).code, 0u);
}

TEST_F(EnvelopeScenario, ARevokedAddressShareBarsDelegatedPutsInEitherForm) {
  const std::string buyer = bech(0x22);
  nlohmann::json r = request("n-1");
  r["recipient"] = buyer;
  r["ephemeral_public_key"] = "epk";
  r["salt"] = "s";
  // Replaces the "aes-kw" from the base request, as this put wraps the key for a recipient's
  // public key.
  r["algorithm"] = "x25519-ecdh-wrap";
  auto put = deliver(msg("address", r));
  ASSERT_EQ(put.code, 0u) << put.log;
  const std::string shareId = put.response<v1::MsgPutKeyEnvelopeResponse>(0)->share_id();

  v1::MsgRevokeShare revoke;
  revoke.set_signer(owner_);
  revoke.set_share_id(shareId);
  revoke.set_legacy_request(
      nlohmann::json{{"chain_id", host_.chainId()}, {"share_id", shareId}, {"owner", ownerHex_}}
          .dump());
  auto revoked = deliver(revoke);
  ASSERT_EQ(revoked.code, 0u) << revoked.log;
  EXPECT_EQ(revoked.response<v1::MsgRevokeShareResponse>(0)->revoked_envelopes(), 1u);

  v1::QueryKeyEnvelopesRequest q;
  q.set_recipient(buyer);
  // Revoked envelopes are left out unless asked for. When they are listed, the encrypted data key
  // comes back empty.
  EXPECT_EQ(envelopes(q).envelopes_size(), 0);
  q.set_include_revoked(true);
  auto listed = envelopes(q);
  ASSERT_EQ(listed.envelopes_size(), 1);
  EXPECT_TRUE(listed.envelopes(0).revoked());
  EXPECT_EQ(listed.envelopes(0).encrypted_data_key(), "");

  // The expiry lies an hour ahead, so the refusal below cannot come from an outdated
  // authorization.
  const CreateKeyEnvelopeRequest delegated =
      delegatedEnvelopeRequest(host_.chainId(), kIntentId, ownerHex_, "kh", now_ + 3600);
  // The same buyer in bech32 and in legacy form: the share was made with the first, and the bar
  // must hold for both.
  for (const std::string& form : {buyer, config::Bech32ToLegacyAddress(buyer).value()}) {
    auto view = host_.queryView();
    auto got = PutDelegatedKeyEnvelopeVerified(keeper_, view.ctx, form, bech(0x44), delegated);
    ASSERT_FALSE(got) << form;
    EXPECT_THAT(got.error().text(),
                StartsWith("delegated authorization for this recipient was revoked"));
  }
}

TEST_F(EnvelopeScenario, ANamedSessionIsCheckedBeforeAnyGate) {
  write([&](chain::Context& ctx) -> Result<void> {
    // session_1 belongs to the intent's owner and session_2 to another user; both are active and
    // last a day, so status and expiry play no part.
    for (const auto& [id, user] : {std::pair{"session_1", owner_}, {"session_2", bech(0x12)}}) {
      v1::UploadSession s;
      s.set_session_id(id);
      s.set_user(user);
      s.set_status("active");
      s.set_expires_unix(kT0 + 86'400);
      if (auto r = SetUploadSession(keeper_, ctx, s); !r) return r;
    }
    return {};
  });
  // The intent is held, so any gate would refuse; the session checks speak first.
  setIntent([](v1::Intent& i) {
    // Tied to session_2, the intent makes each case fail on its own check: session_1 has the right
    // user but does not match, session_2 matches but has the wrong user.
    i.set_session_id("session_2");
    i.set_access_reason("governance_freeze");
  });
  struct Case {
    std::string session;
    std::string log;
  } cases[] = {
      {"session_1", "session_id session_1 does not match the intent's session session_2"},
      {"session_2", "upload session belongs to another user"},
  };
  for (const Case& c : cases) {
    auto m = passcode("n-" + c.session, 310000);
    m.set_session_id(c.session);
    auto r = deliver(m);
    EXPECT_EQ(r.code, 1101u) << c.session;
    EXPECT_THAT(r.log, StartsWith(c.log)) << c.session;
  }
  // The rebuilt intent has no hold and names the owner's session, so the put now passes.
  setIntent([](v1::Intent& i) { i.set_session_id("session_1"); });
  auto m = passcode("n-ok", 310000);
  m.set_session_id("session_1");
  auto ok = deliver(m);
  EXPECT_EQ(ok.code, 0u) << ok.log;
}

TEST_F(EnvelopeScenario, ATransferRevokesThePreviousOwnersEnvelopesAndHandsOverItsShares) {
  nlohmann::json own = request("n-own");
  own["recipient"] = ownerHex_;
  own["recipient_type"] = "owner";
  ASSERT_EQ(deliver(msg("owner", own)).code, 0u);
  // A passcode share next to the owner's own envelope, to tell apart what a transfer revokes from
  // what it hands over.
  auto share = deliver(passcode("n-share", 310000));
  ASSERT_EQ(share.code, 0u) << share.log;
  const std::string shareId = share.response<v1::MsgPutKeyEnvelopeResponse>(0)->share_id();

  const std::string next = bech(0x33);
  v1::MsgTransferIntent transfer;
  transfer.set_signer(owner_);
  transfer.set_intent_id(kIntentId);
  transfer.set_new_owner(next);
  auto moved = deliver(transfer);
  ASSERT_EQ(moved.code, 0u) << moved.log;
  auto event = std::find_if(moved.events.begin(), moved.events.end(), [](const chain::Event& e) {
    return e.type == "korvel.storage.intent_transferred";
  });
  ASSERT_NE(event, moved.events.end());
  // One, although two envelopes were put: the passcode envelope is not counted as the owner's.
  EXPECT_THAT(event->attributes,
              ::testing::Contains(chain::Attribute{"owner_envelopes_revoked", "1"}));

  // Like deliver, but with a chosen signer. The owner in the JSON is always that signer, so a
  // refusal is about who owns the intent and not about a mismatch in the request.
  auto revokeBy = [&](uint8_t who) {
    const std::string signer = bech(who);
    v1::MsgRevokeShare m;
    m.set_signer(signer);
    m.set_share_id(shareId);
    m.set_legacy_request(nlohmann::json{{"chain_id", host_.chainId()},
                                        {"share_id", shareId},
                                        {"owner", config::Bech32ToLegacyAddress(signer).value()}}
                             .dump());
    auto b = block(now_ += 5, {Tx::of({account(who)}, m)});
    EXPECT_TRUE(b) << b.error().text();
    return b ? b->txs.at(0) : TxResult{};
  };
  auto byOld = revokeBy(0x11);
  EXPECT_EQ(byOld.code, 1101u);
  EXPECT_THAT(byOld.log, StartsWith("signer is not the current intent owner"));
  // The new owner revokes the very share the old owner could not, so it outlived both the transfer
  // and the refused attempt.
  EXPECT_EQ(revokeBy(0x33).code, 0u);
}

}  // namespace
}  // namespace korvel::storage::testing
