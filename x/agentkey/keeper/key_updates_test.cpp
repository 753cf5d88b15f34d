/*
 * Runs update and revoke messages through the message server and checks what they leave behind on
 * the host: the key record, the allowance, the authorizations, the fee allowance, the master's
 * balance and the events. Every test starts from one key registered in SetUp and edits the
 * messages built by update() and revoke(). Balances serve as a record of which calls were charged:
 * in this fixture registration costs 2, an update 3 and a revocation 5.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "x/agentkey/keeper/msg_server_fixture.h"
#include "x/agentkey/keeper/token_policies.h"
#include "x/agentkey/types/errors.h"

namespace korvel::agentkey::testing {
namespace {

using ::testing::HasSubstr;
namespace feegrant = cosmos::feegrant::v1beta1;

// The starting key has a total limit of 0, hence no fee allowance, a daily limit of -1, and an
// expiry 100 seconds after the first block. Tests that need a fee allowance must raise the total
// limit first.
class KeyUpdatesTest : public AgentKeyMsgTest {
 protected:
  void SetUp() override {
    auto m = registration(1, {"write_data"}, "0", "-1");
    m.set_expires_at_unix(kT0 + 100);
    agent_ = registerKey(m);
    agentBytes_ = *chain::accAddressFromBech32(agent_);
  }

  v1::MsgUpdateAgentKey update() {
    v1::MsgUpdateAgentKey m;
    m.set_master(chain::accAddressToBech32(master_));
    m.set_agent_address(agent_);
    return m;
  }
  v1::MsgRevokeAgentKey revoke() {
    v1::MsgRevokeAgentKey m;
    m.set_master(chain::accAddressToBech32(master_));
    m.set_agent_address(agent_);
    return m;
  }
  // Fee grants are looked up by granter and then grantee, so the master comes first, the reverse
  // of the authorization lookup in grants(). The allowance is carried over as bytes into the
  // concrete type, so that its limit and expiration can be read.
  std::optional<feegrant::BasicAllowance> feeAllowance() {
    auto a = host_.feeGrant().GetAllowance(ctx(), master_, agentBytes_);
    if (!a) return std::nullopt;
    feegrant::BasicAllowance b;
    b.ParseFromString((*a)->SerializeAsString());
    return b;
  }
  // Lapsed grants are counted too, so a zero here means they were removed and did not merely run
  // out.
  size_t grants() {
    return host_.authz().GetAuthorizationsWithExpired(ctx(), agentBytes_, master_)->size();
  }
  math::Int balance() { return host_.bank().GetBalance(ctx(), master_, "akvl").amount; }

  std::string agent_;
  Bytes agentBytes_;
};

TEST_F(KeyUpdatesTest, TotalLimitDrivesTheFeeAllowance) {
  EXPECT_FALSE(feeAllowance());
  auto m = update();
  // Hexadecimal on purpose: the response, the stored allowance and the fee allowance must all show
  // 16 in decimal.
  m.set_total_limit("0x10");
  auto r = run(&MsgServer::UpdateAgentKey, m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->total_limit(), "16");
  EXPECT_EQ(r->daily_limit(), "-1");
  EXPECT_EQ(allowance(agent_).total_limit(), "16");
  ASSERT_TRUE(feeAllowance());
  EXPECT_EQ(feeAllowance()->spend_limit(0).amount(), "16");
  // Registration took 2 and this single update 3.
  EXPECT_EQ(balance(), math::Int(kFunds - 2 - 3));

  // A total of -1 keeps the fee allowance but empties its spend limit, which means no cap; the
  // expiration still follows the key.
  m.set_total_limit("-1");
  ASSERT_TRUE(run(&MsgServer::UpdateAgentKey, m));
  EXPECT_EQ(feeAllowance()->spend_limit_size(), 0);
  EXPECT_EQ(feeAllowance()->expiration().seconds(), kT0 + 100);

  // Only the daily limit is sent, so the fee allowance must stay uncapped.
  auto daily = update();
  daily.set_daily_limit("7");
  ASSERT_TRUE(run(&MsgServer::UpdateAgentKey, daily));
  EXPECT_EQ(feeAllowance()->spend_limit_size(), 0);

  // A total of zero removes the fee allowance altogether instead of leaving one with a limit of
  // zero.
  m.set_total_limit("0");
  ASSERT_TRUE(run(&MsgServer::UpdateAgentKey, m));
  EXPECT_FALSE(feeAllowance());

  m.set_total_limit("lots");
  auto bad = run(&MsgServer::UpdateAgentKey, m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "total_limit is not an integer: \"lots\": invalid request");
}

TEST_F(KeyUpdatesTest, NewExpiryMovesLapsedGrantsAndReactivates) {
  // Opening a block commits the current one first; the new time is 100 seconds past the key's
  // expiry.
  open(kT0 + 200);  // every grant has lapsed
  auto key = *keeper_.GetKey(ctx(), agent_);
  // Written by hand, since passing the expiry time alone does not change the stored status in this
  // test.
  key.set_status("expired");
  ASSERT_TRUE(keeper_.SetKey(ctx(), key));
  auto m = update();
  // Equal to the block time, which is already too late; one second more is accepted below.
  m.set_expires_at_unix(kT0 + 200);
  auto r = run(&MsgServer::UpdateAgentKey, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "expiry must be in the future: invalid request");

  m.set_expires_at_unix(kT0 + 201);
  ASSERT_TRUE(run(&MsgServer::UpdateAgentKey, m));
  EXPECT_EQ(keeper_.GetKey(ctx(), agent_)->status(), "active");
  // This lookup, unlike grants(), leaves out lapsed entries. Seeing all 7 shows that grants which
  // ran out at kT0 + 100 were found and given the new expiry.
  EXPECT_EQ(host_.authz().GetAuthorizations(ctx(), agentBytes_, master_)->size(), 7u);
  auto grant = host_.authz().GetGrant(ctx(), agentBytes_, master_,
                                      "/korvel.storage.v1.MsgCreateIntent");
  ASSERT_TRUE(grant && grant->has_value());
  EXPECT_EQ((*grant)->expiration, kT0 + 201);
}

TEST_F(KeyUpdatesTest, ANewExpiryMovesTheFeeAllowanceAndKeepsItsLimit) {
  auto limit = update();
  limit.set_total_limit("16");
  ASSERT_TRUE(run(&MsgServer::UpdateAgentKey, limit));
  ASSERT_TRUE(feeAllowance());
  ASSERT_EQ(feeAllowance()->expiration().seconds(), kT0 + 100);

  auto later = update();
  // Only the expiry is sent, so the limit of 16 must come through the rewrite of the fee allowance
  // unchanged.
  later.set_expires_at_unix(kT0 + 500);
  ASSERT_TRUE(run(&MsgServer::UpdateAgentKey, later));
  ASSERT_TRUE(feeAllowance());
  EXPECT_EQ(feeAllowance()->expiration().seconds(), kT0 + 500);
  ASSERT_EQ(feeAllowance()->spend_limit_size(), 1);
  EXPECT_EQ(feeAllowance()->spend_limit(0).amount(), "16");
}

TEST_F(KeyUpdatesTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(v1::MsgUpdateAgentKey&)> edit;
    std::string text;
  };
  // Each edit breaks one condition of an otherwise empty update. The algorithm by itself is not a
  // change, and a data grant needs a key that was registered with an encryption public key.
  const std::vector<Case> cases = {
      {"algorithm only", [](auto& m) { m.set_wrapped_data_key_algorithm("x"); },
       "nothing to update: invalid request"},
      {"other master", [](auto& m) { m.set_master(bech(0x33)); m.set_total_limit("1"); },
       "invalid signer"},
      {"unknown key", [](auto& m) { m.set_agent_address(bech(0x34)); m.set_total_limit("1"); },
       "agent key not found"},
      {"grant without encryption key", [](auto& m) { m.set_update_data_grant(true); },
       "key has no encryption public key; its data grant cannot be opened: invalid request"},
  };
  for (const Case& c : cases) {
    auto m = update();
    c.edit(m);
    auto r = run(&MsgServer::UpdateAgentKey, m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // Only the registration fee of 2 is gone, so all four refusals came before the update fee was
  // charged.
  EXPECT_EQ(balance(), math::Int(kFunds - 2));
}

TEST_F(KeyUpdatesTest, DataGrantIsReplaced) {
  auto m = registration(2, {"write_data"});
  // The key from SetUp has no encryption public key and would be refused a data grant, so a second
  // agent is registered with one.
  m.set_encryption_public_key(agentPublicKey(9));
  const std::string agent = registerKey(m);
  auto u = update();
  u.set_agent_address(agent);
  u.set_update_data_grant(true);
  u.set_wrapped_data_key(std::string(160, 'a'));
  u.set_wrapped_data_key_nonce(std::string(24, 'b'));
  u.set_wrapped_data_key_algorithm("x25519-chacha20poly1305");
  u.add_data_scope("c1");
  u.add_data_scope("c2");
  ASSERT_TRUE(run(&MsgServer::UpdateAgentKey, u));
  auto key = *keeper_.GetKey(ctx(), agent);
  EXPECT_EQ(key.wrapped_data_key(), std::string(160, 'a'));
  ASSERT_EQ(key.data_scope_size(), 2);
  const auto& events = ctx().events().events();
  // The order is part of the check: the general update event comes first and the data-grant event
  // last.
  EXPECT_EQ(events[events.size() - 2].type, "korvel.agentkey.update");
  EXPECT_EQ(events.back().type, "korvel.agentkey.data_grant");
  EXPECT_EQ(*events.back().find("data_scope"), "c1,c2");

  // The nonce from the first message is still set, so the pair is now half empty and the
  // validation refuses it.
  u.set_wrapped_data_key("");
  auto r = run(&MsgServer::UpdateAgentKey, u);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("wrapped data key and nonce must be provided together"));
}

// Gives the agent one thing of each kind to lose, namely a token policy, a fee allowance and the
// authorizations from registration, then revokes twice.
TEST_F(KeyUpdatesTest, RevokeTwiceSweepsWhatCameSince) {
  v1::TokenPolicy policy;
  policy.set_agent_address(agent_);
  policy.set_token("0x00000000000000000000000000000000000000aa");
  ASSERT_TRUE(SetTokenPolicy(keeper_, ctx(), policy));
  auto m = update();
  m.set_total_limit("9");
  ASSERT_TRUE(run(&MsgServer::UpdateAgentKey, m));
  ASSERT_TRUE(feeAllowance());

  auto r = run(&MsgServer::RevokeAgentKey, revoke());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), "revoked");
  EXPECT_EQ(ctx().events().events().back().type, "korvel.agentkey.revoke");
  EXPECT_EQ(keeper_.GetKey(ctx(), agent_)->status(), "revoked");
  EXPECT_EQ(allowance(agent_).status(), "revoked");
  EXPECT_EQ(grants(), 0u);
  EXPECT_FALSE(feeAllowance());
  EXPECT_EQ(CountTokenPolicies(keeper_, ctx(), agent_), 0u);
  const math::Int afterFirst = balance();
  // Registration 2, the limit update 3 and the first revocation 5, so 10 in all.
  EXPECT_EQ(afterFirst, math::Int(kFunds - 2 - 3 - 5));

  // A grant registration never made, saved after the first revocation.
  v1::KorvelSpendAuthorization record;
  record.set_allowance_id(agent_);
  record.set_msg_type_url("/korvel.agentkey.v1.MsgTransferToken");
  // Saved without an expiration, so the grant cannot lapse by itself and only the second sweep can
  // account for its absence.
  ASSERT_TRUE(host_.authz().SaveGrant(ctx(), agentBytes_, master_,
                                      KorvelSpendAuthorization(record), std::nullopt));
  // The second revocation must remove the new grant while leaving both this event count and the
  // balance as they were.
  const size_t events = ctx().events().events().size();
  r = run(&MsgServer::RevokeAgentKey, revoke());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(grants(), 0u);
  EXPECT_EQ(balance(), afterFirst);
  EXPECT_EQ(ctx().events().events().size(), events);

  // Revocation is final for updates: the request is well formed, but the key's status stops it.
  auto u = update();
  u.set_total_limit("1");
  auto refused = run(&MsgServer::UpdateAgentKey, u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "revoked: agent key is not active");
}

}  // namespace
}  // namespace korvel::agentkey::testing
