/*
 * Runs SpendForAuthz against the fixture's keeper with fixed prices and a storage side answered
 * from tables, and pins error texts and amounts charged. Several tests walk one message through
 * the gates: each step removes the cause of the last refusal and expects the next one, so the
 * statements depend on their order and on the order of checks in SpendForAuthz. The storage hooks
 * stay unwired until a test calls wireStorage, which lets a test see both states.
 */
#include "x/agentkey/keeper/spend_check.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/agentkey/v1/tx.pb.h"
#include "korvel/storage/v1/collections.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "x/agentkey/keeper/keeper_fixture.h"
#include "x/agentkey/types/authorization.h"
#include "x/agentkey/types/errors.h"
#include "x/storage/keeper/core/legacy_envelope_requests.h"
#include "x/storage/types/errors.h"

namespace korvel::agentkey {
namespace {

namespace st = ::korvel::storage::v1;
using testing::AgentKeyKeeperTest;
using testing::bech;
using testing::keyOf;
using testing::kT0;

// The storage side's answers, from tables.
class FakeStorage final : public DataScopeResolver, public UploadSessionAuthorizer {
 public:
  IntentScopeAnswer IntentScope(const chain::Context&, std::string_view id) const override {
    // Noted before the lookup, so ids that are not found are recorded too. The list is mutable
    // because the interface method is const.
    asked.emplace_back(id);
    auto it = intents.find(std::string(id));
    // The default answer has found unset, which the check turns into ErrIntentNotFound.
    if (it == intents.end()) return {};
    return {it->second.first, it->second.second, true};
  }
  ShareIntentsAnswer ShareIntents(const chain::Context&, std::string_view id) const override {
    auto it = shares.find(std::string(id));
    // An unknown share gives an empty list and no error, so it behaves like a share without
    // envelopes.
    return {it == shares.end() ? std::vector<std::string>{} : it->second, std::nullopt};
  }
  // Only the session's existence counts here; the master and agent passed in are ignored.
  Result<void> AuthorizeUploadSession(const chain::Context&, std::string_view id,
                                      std::string_view, std::string_view) const override {
    if (!sessions.contains(std::string(id))) {
      return fail(chain::wrapf(storage::ErrIntentNotFound, "upload session {} not found", id));
    }
    return {};
  }
  Result<bool> UploadSessionChargesAllowance(const chain::Context&,
                                             std::string_view id) const override {
    // Throws for an unknown id. The check calls AuthorizeUploadSession first and stops there when
    // the session is missing, so this lookup finds its entry.
    return sessions.at(std::string(id));
  }

  std::map<std::string, std::pair<std::string, std::string>> intents;  // owner, collection
  std::map<std::string, std::vector<std::string>> shares;
  std::map<std::string, bool> sessions;  // charges
  mutable std::vector<std::string> asked;
};

class SpendCheckTest : public AgentKeyKeeperTest {
 protected:
  SpendCheckTest() {
    // The wiring belongs to the process, not to the fixture, so it has to be pointed at this
    // test's keeper.
    wiring().SetAllowanceLedger(&keeper_);
    // Creating an intent costs 9 and the types below cost 1, so total_used shows which price was
    // taken. MsgRenewDeal gets no rule here, and MissingRuleAndTokenTransfers relies on that.
    EXPECT_TRUE(RegisterSpendExtractor("storage", "/korvel.storage.v1.MsgCreateIntent", price(9)));
    for (auto url : {"/korvel.storage.v1.MsgFinalizeDeal", "/korvel.storage.v1.MsgTerminateDeal",
                     "/korvel.storage.v1.MsgPutKeyEnvelope", "/korvel.storage.v1.MsgRevokeShare",
                     "/korvel.storage.v1.MsgAppendRecord"}) {
      EXPECT_TRUE(RegisterSpendExtractor("storage", url, price(1)));
    }
  }
  static AgentKeyWiring& wiring() { return AgentKeyWiring::Process(); }
  static SpendExtractor price(int64_t v) {
    return [v](const chain::Context&, const google::protobuf::Message&) -> Result<math::Int> {
      return math::Int(v);
    };
  }
  // Kept out of the constructor so that tests can first see the refusals given while nothing is
  // wired.
  void wireStorage() {
    wiring().SetDataScopeResolver(&storage_);
    wiring().SetUploadSessionAuthorizer(&storage_);
  }
  // The agent's address doubles as the allowance id, under which the key is stored as well.
  Result<void> check(const google::protobuf::Message& msg) {
    return SpendForAuthz(keeper_, ctx(), agent_, msg);
  }
  v1::AgentKey key(std::vector<std::string> perms) { return keyOf(agent_, master_, perms); }
  template <class M>
  M signed_() {
    M m;
    // The master signs, not the agent, because the check refuses a message whose signer is not the
    // key's master.
    m.set_signer(master_);
    return m;
  }

  const std::string master_ = bech(1);
  const std::string agent_ = bech(0x0a);
  FakeStorage storage_;
};

TEST_F(SpendCheckTest, KeyStatusAndExpiry) {
  auto none = check(signed_<st::MsgCreateIntent>());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "agent key not found");

  auto k = key({"write_data"});
  // The status gate comes before the expiry gate, so this gives the "not active" error and not
  // "agent key expired".
  k.set_status("expired");
  putKey(k);
  EXPECT_EQ(check(signed_<st::MsgCreateIntent>()).error().text(),
            "status expired: agent key is not active");
  k.set_status("active");
  // Tests the boundary from both sides: kT0 - 1 has expired, while kT0 itself still passes.
  k.set_expires_at_unix(kT0 - 1);
  ASSERT_TRUE(keeper_.SetKey(ctx(), k));
  auto expired = check(signed_<st::MsgCreateIntent>());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "agent key expired");
  k.set_expires_at_unix(kT0);  // not yet passed
  ASSERT_TRUE(keeper_.SetKey(ctx(), k));
  EXPECT_TRUE(check(signed_<st::MsgCreateIntent>()));
}

TEST_F(SpendCheckTest, PermissionThenSignerThenCharge) {
  // The permission is narrowed to a single intent, so the same message type passes for intent-A
  // and fails for intent-B.
  putKey(key({"write_data:intent-A"}), 100, -1);
  auto finalizeA = signed_<st::MsgFinalizeDeal>();
  finalizeA.set_intent_id("intent-A");
  ASSERT_TRUE(check(finalizeA));
  EXPECT_EQ(allowance(agent_).total_used(), "1");

  auto finalizeB = finalizeA;
  finalizeB.set_intent_id("intent-B");
  EXPECT_EQ(check(finalizeB).error().text(),
            "missing write_data for /korvel.storage.v1.MsgFinalizeDeal: agent key lacks permission");
  // Copied from the message for intent-A, so it clears the permission gate and only the signer can
  // be at fault.
  auto stranger = finalizeA;
  stranger.set_signer(bech(2));
  EXPECT_EQ(check(stranger).error().text(),
            "/korvel.storage.v1.MsgFinalizeDeal signer " + bech(2) +
                " is not the agent key owner: agent key lacks permission");
  // Still 1, from the one accepted message: neither refusal was charged.
  EXPECT_EQ(allowance(agent_).total_used(), "1");
}

TEST_F(SpendCheckTest, AcceptOfAnUntypedGrantStillChecksGrantability) {
  // The key holds three broad permissions, so the refusal below comes from the message type and
  // not from a missing permission.
  putKey(key({"write_data", "manage_data", "transfer_funds"}));
  v1::KorvelSpendAuthorization record;
  record.set_allowance_id(agent_);
  auto r = KorvelSpendAuthorization(record).Accept(ctx(), st::MsgClaimMiningRewards{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPermissionDenied));
  EXPECT_EQ(r.error().text(),
            "message type not grantable to agent keys: /korvel.storage.v1.MsgClaimMiningRewards: "
            "agent key lacks permission");
}

TEST_F(SpendCheckTest, MissingRuleAndTokenTransfers) {
  putKey(key({"manage_data", "transfer_funds"}));
  // Passes the permission, signer and scope gates and fails only at the charge, where no extractor
  // is registered for it.
  auto renew = signed_<st::MsgRenewDeal>();
  auto r = check(renew);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNoSpendRule));
  v1::MsgTransferToken token;
  // This message carries its signer in the from field, so the master goes there to pass the signer
  // gate.
  token.set_from(master_);
  auto t = check(token);
  ASSERT_FALSE(t);
  // Token transfers go to the token ledger, which reads the token first.
  EXPECT_EQ(t.error().text(), "invalid token address \"\": invalid request");
}

TEST_F(SpendCheckTest, DataScope) {
  auto scoped = key({"write_data", "manage_data"});
  scoped.add_data_scope("col-1");
  putKey(scoped);

  auto create = signed_<st::MsgCreateIntent>();
  // An upload without a collection gets its own text, different from the one for an unfiled intent
  // further down.
  EXPECT_EQ(check(create).error().text(),
            "a scoped agent key must file uploads under one of its collections: agent key lacks "
            "permission");
  create.set_collection_id("col-2");
  EXPECT_EQ(check(create).error().text(),
            "collection col-2 is outside the key's data scope: agent key lacks permission");
  create.set_collection_id("col-1");
  EXPECT_TRUE(check(create));

  auto terminate = signed_<st::MsgTerminateDeal>();
  terminate.set_intent_id("i1");
  // The create above passed without a resolver because it names its collection itself; a terminate
  // names only an intent, so it is the first to need one.
  EXPECT_EQ(check(terminate).error().text(), "data scope is not wired: invalid request");
  wireStorage();
  auto missing = check(terminate);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(storage::ErrIntentNotFound));
  EXPECT_EQ(missing.error().text(), "i1: intent not found");
  // The collection is in scope but the owner is wrong, which shows that ownership is checked on
  // its own and before the collection.
  storage_.intents["i1"] = {bech(2), "col-1"};
  EXPECT_EQ(check(terminate).error().text(),
            "intent i1 does not belong to the key's master: agent key lacks permission");
  storage_.intents["i1"] = {master_, ""};
  EXPECT_EQ(check(terminate).error().text(),
            "the target is not filed under a collection; a scoped agent key cannot manage it: "
            "agent key lacks permission");
  storage_.intents["i1"] = {master_, "col-1"};
  EXPECT_TRUE(check(terminate));

  auto append = signed_<st::MsgAppendRecord>();
  // Names its collection directly, so storage is not asked and col-9 alone causes the refusal.
  append.set_collection_id("col-9");
  EXPECT_FALSE(check(append));
}

TEST_F(SpendCheckTest, AScopedKeyTransfersAndRenewsOnlyTheIntentsOfItsCollections) {
  for (auto url : {"/korvel.storage.v1.MsgTransferIntent", "/korvel.storage.v1.MsgRenewDeal"}) {
    // Without a rule, even the accepted messages would fail at the charge. A price of 0 satisfies
    // the rule and skips the ledger, leaving the scope checks to decide the result.
    EXPECT_TRUE(RegisterSpendExtractor("storage", url, price(0)));
  }
  auto scoped = key({"write_data", "manage_data", "transfer_funds"});
  scoped.add_data_scope("col-1");
  putKey(scoped);
  wireStorage();
  storage_.intents["inside"] = {master_, "col-1"};
  storage_.intents["outside"] = {master_, "col-2"};

  auto transfer = signed_<st::MsgTransferIntent>();
  auto renew = signed_<st::MsgRenewDeal>();
  // Holds pointers, so the ids set on transfer and renew between the two loops are seen by the
  // second loop.
  const std::vector<const google::protobuf::Message*> messages = {&transfer, &renew};
  transfer.set_intent_id("outside");
  renew.set_intent_id("outside");
  for (const auto* m : messages) {
    auto refused = check(*m);
    ASSERT_FALSE(refused) << m->GetTypeName();
    EXPECT_EQ(refused.error().text(),
              "collection col-2 is outside the key's data scope: agent key lacks permission");
  }
  transfer.set_intent_id("inside");
  renew.set_intent_id("inside");
  for (const auto* m : messages) EXPECT_TRUE(check(*m)) << m->GetTypeName();
}

TEST_F(SpendCheckTest, AnUnscopedKeyIsNotAffectedByAnUnwiredResolver) {
  putKey(key({"manage_data"}));
  auto terminate = signed_<st::MsgTerminateDeal>();
  // No table knows i1 and no resolver is wired; the message passes because an empty data scope
  // ends the check before any lookup.
  terminate.set_intent_id("i1");
  EXPECT_TRUE(check(terminate));
}

// Joins raw text so that a caller can repeat a member. Passing "intent_id":"i1" gives
// {"chain_id":"korvel-test-1","intent_id":"i1"}.
std::string envelopePayload(const std::string& intentMembers) {
  return "{\"chain_id\":\"korvel-test-1\"," + intentMembers + "}";
}

TEST_F(SpendCheckTest, PublishScope) {
  auto k = key({"write_data"});
  putKey(k);
  auto put = signed_<st::MsgPutKeyEnvelope>();
  put.set_legacy_request("{}");
  EXPECT_EQ(check(put).error().text(), "key envelope payload has no intent_id: invalid request");
  put.set_legacy_request("not json");
  EXPECT_EQ(check(put).error().text(), "key envelope payload has no intent_id: invalid request");
  put.set_legacy_request(envelopePayload("\"intent_id\":\"i1\""));
  // The payload is read before the resolver is needed, so this error shows up only once the
  // payload holds an intent_id.
  EXPECT_EQ(check(put).error().text(), "data scope is not wired: invalid request");
  wireStorage();
  // The intent i1 is still unknown here, yet the missing data grant is reported, because the grant
  // is tested before any lookup.
  EXPECT_EQ(check(put).error().text(),
            "agent key has no data grant; it cannot publish or withdraw read keys: agent key "
            "lacks permission");

  // Grant and scope are added together, so the next refusals come from the intent: first unknown,
  // then in col-2, then accepted in col-1.
  k.set_wrapped_data_key("wrapped");
  k.add_data_scope("col-1");
  ASSERT_TRUE(keeper_.SetKey(ctx(), k));
  EXPECT_EQ(check(put).error().text(), "i1: intent not found");
  storage_.intents["i1"] = {master_, "col-2"};
  EXPECT_EQ(check(put).error().text(),
            "intent i1 is outside the key's data scope: agent key lacks permission");
  storage_.intents["i1"] = {master_, "col-1"};
  EXPECT_TRUE(check(put));
}

TEST_F(SpendCheckTest, RevokingAShareWithoutEnvelopesNeedsOnlyTheDataGrant) {
  auto k = key({"write_data"});
  putKey(k);
  wireStorage();
  auto revoke = signed_<st::MsgRevokeShare>();
  // A number in place of the string is refused with the same text as a missing share_id.
  revoke.set_legacy_request("{\"share_id\":7}");
  EXPECT_EQ(check(revoke).error().text(),
            "share revocation payload has no share_id: invalid request");
  // Share s1 has no entry, so there is no intent to check, but the data grant is demanded all the
  // same.
  revoke.set_legacy_request("{\"share_id\":\"s1\"}");
  EXPECT_EQ(check(revoke).error().text(),
            "agent key has no data grant; it cannot publish or withdraw read keys: agent key "
            "lacks permission");
  k.set_wrapped_data_key("wrapped");
  ASSERT_TRUE(keeper_.SetKey(ctx(), k));
  EXPECT_TRUE(check(revoke));
  // With one intent behind the share, the loop has work to do, and i1 is unknown to storage.
  storage_.shares["s1"] = {"i1"};
  EXPECT_EQ(check(revoke).error().text(), "i1: intent not found");
}

// A payload naming its intent twice must be checked under the id the envelope handler acts on.
TEST_F(SpendCheckTest, ADoubledIntentMemberIsCheckedAsTheHandlerReadsIt) {
  auto k = key({"write_data"});
  // The key gets a grant but no data scope, so ownership alone decides and the empty collections
  // below do not matter.
  k.set_wrapped_data_key("wrapped");
  putKey(k);
  wireStorage();
  storage_.intents["mine"] = {master_, ""};
  storage_.intents["theirs"] = {bech(2), ""};
  // Both orders are tried, so the test holds whether the decoder keeps the first or the last of
  // two equal members.
  for (const std::string members :
       {"\"intent_id\":\"mine\",\"intent_id\":\"theirs\"",
        "\"intent_id\":\"theirs\",\"intent_id\":\"mine\""}) {
    auto put = signed_<st::MsgPutKeyEnvelope>();
    put.set_legacy_request(envelopePayload(members));
    // The expected id comes from the decoder itself; the test does not fix which duplicate wins,
    // only that the check uses the same one.
    auto acted = storage::decodeEnvelopeAuth(put);
    ASSERT_TRUE(acted) << acted.error().text();
    // Cleared on each round so that asked holds only the ids looked up by the check that follows.
    storage_.asked.clear();
    auto r = check(put);
    // Comparing the whole list also proves that the other id was not looked up.
    ASSERT_EQ(storage_.asked, std::vector<std::string>{acted->request.intent_id}) << members;
    EXPECT_EQ(r.has_value(), acted->request.intent_id == "mine") << members;
  }
}

TEST_F(SpendCheckTest, UploadSessions) {
  putKey(key({"write_data"}), 100, -1);
  auto create = signed_<st::MsgCreateIntent>();
  // A session id sends the message down the upload session route, which refuses while no
  // authorizer is wired.
  create.set_session_id("session_1");
  auto unwired = check(create);
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().text(),
            "upload session authorizer is not wired: agent key lacks permission");
  wireStorage();
  EXPECT_EQ(check(create).error().text(), "upload session session_1 not found: intent not found");
  // The value says whether the session charges. With false the message is accepted and total_used
  // stays 0; with true the same message costs the 9 set in the fixture.
  storage_.sessions["session_1"] = false;
  ASSERT_TRUE(check(create));
  EXPECT_EQ(allowance(agent_).total_used(), "0");
  storage_.sessions["session_1"] = true;
  ASSERT_TRUE(check(create));
  EXPECT_EQ(allowance(agent_).total_used(), "9");
}

TEST_F(SpendCheckTest, KeyByAgentAddress) {
  putKey(key({"write_data"}));
  // The raw address bytes match the key stored under agent_. The next two calls each change one
  // input, first the master and then the agent, and find nothing.
  EXPECT_TRUE(GetKeyByAgentAddress(keeper_, ctx(), testing::account(0x0a), master_));
  EXPECT_FALSE(GetKeyByAgentAddress(keeper_, ctx(), testing::account(0x0a), bech(2)));
  EXPECT_FALSE(GetKeyByAgentAddress(keeper_, ctx(), testing::account(0x0b), master_));
}

}  // namespace
}  // namespace korvel::agentkey
