/*
 * Runs the two registration handlers against the test host and checks what they leave behind: key
 * record, allowance, grants, fee allowance, events and balance. Messages pass through the
 * fixture's run, which commits a branch only on success, so refused messages can be followed by
 * checks that nothing changed. A separate table calls the data grant rule directly, without a
 * host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "x/agentkey/keeper/data_grant.h"
#include "x/agentkey/keeper/grants.h"
#include "x/agentkey/keeper/ledger_math.h"
#include "x/agentkey/keeper/msg_server_fixture.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/public_keys.h"

namespace korvel::agentkey::testing {
namespace {

using ::testing::UnorderedElementsAre;
using ::testing::HasSubstr;
namespace feegrant = cosmos::feegrant::v1beta1;

class RegisterAgentKeyTest : public AgentKeyMsgTest {
 protected:
  // Dereferences the parse result unchecked, so it must be given a valid bech32 address.
  Bytes agentBytes(const std::string& agent) { return *chain::accAddressFromBech32(agent); }
  std::vector<std::string> grantedUrls(const std::string& agent) {
    // The authorization keeper takes the grantee (agent) before the granter (master); the fee
    // grant keeper below takes them the other way round.
    auto grants = host_.authz().GetAuthorizations(ctx(), agentBytes(agent), master_);
    EXPECT_TRUE(grants);
    std::vector<std::string> urls;
    for (auto& g : *grants) urls.push_back(g->MsgTypeURL());
    return urls;
  }
  std::optional<feegrant::BasicAllowance> feeAllowance(const std::string& agent) {
    auto a = host_.feeGrant().GetAllowance(ctx(), master_, agentBytes(agent));
    if (!a) return std::nullopt;
    feegrant::BasicAllowance b;
    // Goes through the wire format to turn the returned allowance message into a BasicAllowance
    // whose fields can be read.
    b.ParseFromString((*a)->SerializeAsString());
    return b;
  }
};

TEST_F(RegisterAgentKeyTest, WriteDataKeyGetsGrantsFeeAllowanceAndFirstOrdinal) {
  auto m = registration(1, {"write_data"}, "1000000000000000000", "5");
  const std::string agent = registerKey(m);
  ASSERT_FALSE(agent.empty());
  EXPECT_EQ(agent, *AddressFromPublicKey(m.public_key()));

  // The matcher ignores order but fails on a missing or an extra entry, so this is the exact set
  // that write_data grants.
  EXPECT_THAT(grantedUrls(agent),
              UnorderedElementsAre("/korvel.storage.v1.MsgCreateIntent",
                                   "/korvel.storage.v1.MsgBatchCommit",
                                   "/korvel.storage.v1.MsgReassignShards",
                                   "/korvel.storage.v1.MsgFinalizeDeal",
                                   "/korvel.storage.v1.MsgPutKeyEnvelope",
                                   "/korvel.storage.v1.MsgRevokeShare",
                                   "/korvel.storage.v1.MsgCloseUploadSession"));
  auto fee = feeAllowance(agent);
  ASSERT_TRUE(fee);
  ASSERT_EQ(fee->spend_limit_size(), 1);
  EXPECT_EQ(fee->spend_limit(0).denom(), "akvl");
  EXPECT_EQ(fee->spend_limit(0).amount(), "1000000000000000000");
  // The registration sets no expiry, so the fee allowance must not carry one either.
  EXPECT_FALSE(fee->has_expiration());

  auto key = keeper_.GetKey(ctx(), agent);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ordinal(), 1u);
  EXPECT_EQ(key->status(), "active");
  EXPECT_EQ(key->master(), chain::accAddressToBech32(master_));
  // The daily limit of 5 is positive, so the reset is the midnight after the block time.
  EXPECT_EQ(key->day_reset_at(), nextUTCMidnight(kT0));
  EXPECT_EQ(key->created_at_unix(), kT0);
  EXPECT_EQ(allowance(agent).total_limit(), "1000000000000000000");

  const auto& events = ctx().events().events();
  ASSERT_FALSE(events.empty());
  // The handler emits its event after all writes, so it is the last one even if earlier steps
  // emitted their own.
  EXPECT_EQ(events.back().type, "korvel.agentkey.register");
  EXPECT_EQ(*events.back().find("key_id"), agent);
  EXPECT_EQ(*events.back().find("permissions"), "write_data");

  // The same public key with a prefix must lead to the same agent address and be refused as
  // already registered.
  auto again = m;
  again.set_public_key("0x" + m.public_key());
  auto r = run(&MsgServer::RegisterAgentKey, again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "this agent key is already registered: invalid request");
  EXPECT_TRUE(r.error().is(ErrInvalidRequest));
}

TEST_F(RegisterAgentKeyTest, FeeAllowanceFollowsTotalLimit) {
  struct Case {
    std::string total;
    bool allowance;
    bool limited;
  };
  uint8_t seed = 10;
  // A total of 0 gives no fee allowance, -1 gives one without a spend limit, and 7 gives one with
  // a single limit coin.
  for (const Case& c : {Case{"0", false, false}, Case{"-1", true, false}, Case{"7", true, true}}) {
    // Each round needs a new seed, since a repeated public key would be refused. No permissions
    // means no grants, and a daily limit of 0 means no reset time.
    auto m = registration(seed++, {}, c.total, "0");
    m.set_expires_at_unix(kT0 + 100);
    const std::string agent = registerKey(m);
    EXPECT_TRUE(grantedUrls(agent).empty()) << c.total;
    EXPECT_EQ(keeper_.GetKey(ctx(), agent)->day_reset_at(), 0) << c.total;
    auto fee = feeAllowance(agent);
    ASSERT_EQ(fee.has_value(), c.allowance) << c.total;
    if (!fee) continue;
    EXPECT_EQ(fee->spend_limit_size(), c.limited ? 1 : 0) << c.total;
    EXPECT_EQ(fee->expiration().seconds(), kT0 + 100) << c.total;
  }
}

TEST_F(RegisterAgentKeyTest, ExistingBasicFeeAllowanceIsOverwritten) {
  auto m = registration(3, {"manage_data"}, "9", "0");
  // The agent address follows from the public key alone, so it can be known, and given a fee
  // allowance, before the key is registered.
  const Bytes agent = agentBytes(*AddressFromPublicKey(m.public_key()));
  feegrant::BasicAllowance direct;
  auto* coin = direct.add_spend_limit();
  coin->set_denom("akvl");
  coin->set_amount("1");
  ASSERT_TRUE(host_.feeGrant().GrantAllowance(ctx(), master_, agent, direct));

  const std::string address = registerKey(m);
  auto fee = feeAllowance(address);
  ASSERT_TRUE(fee);
  // The amount is 9 from the total limit, neither the earlier 1 nor the sum of both.
  EXPECT_EQ(fee->spend_limit(0).amount(), "9");
}

TEST_F(RegisterAgentKeyTest, RefusalsLeaveNothingBehind) {
  const std::string master = chain::accAddressToBech32(master_);
  auto base = registration(4, {"write_data"});
  struct Case {
    std::string name;
    // Each edit is applied to a fresh copy of a valid registration, so a case fails for its own
    // reason and not for that of an earlier one.
    std::function<void(v1::MsgRegisterAgentKey&)> edit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"bad master", [](auto& m) { m.set_master("nope"); }, "invalid master address"},
      {"0X prefix", [](auto& m) { m.set_public_key("0X" + m.public_key()); },
       "public key is not hex"},
      {"escrow half", [](auto& m) { m.set_escrow_nonce("aa"); },
       "escrow ciphertext and nonce must be provided together"},
      {"scope without key", [](auto& m) { m.add_data_scope("c1"); },
       "data_scope requires a wrapped data key"},
      {"grant without encryption key",
       [](auto& m) {
         // 96 hex digits are 48 bytes and 24 are 12 bytes, the lengths accepted for an empty
         // scope, so only the missing encryption key can cause the refusal.
         m.set_wrapped_data_key(std::string(96, 'a'));
         m.set_wrapped_data_key_nonce(std::string(24, 'b'));
       },
       "key has no encryption public key; its data grant cannot be opened"},
      {"duplicate permission", [](auto& m) { m.add_permissions("write_data"); },
       "duplicate permission write_data"},
      {"unknown permission", [](auto& m) { m.add_permissions("fly"); }, "unknown permission fly"},
      {"expiry now", [](auto& m) { m.set_expires_at_unix(kT0); }, "expiry must be in the future"},
      {"negative expiry", [](auto& m) { m.set_expires_at_unix(-1); },
       "expiry must be in the future"},
      {"limit -2", [](auto& m) { m.set_total_limit("-2"); },
       "-1 is the only negative limit (unlimited)"},
  };
  for (const Case& c : cases) {
    auto m = base;
    c.edit(m);
    auto r = run(&MsgServer::RegisterAgentKey, m);
    ASSERT_FALSE(r) << c.name;
    // Compares a part of the text, because the error also carries the wrapped base error and
    // sometimes a prefix such as the field name.
    EXPECT_THAT(r.error().text(), HasSubstr(c.text)) << c.name;
  }
  EXPECT_EQ(keeper_.CountKeysFor(ctx(), master), 0u);
  // The full starting balance shows that no refused message paid the registration fee.
  EXPECT_EQ(host_.bank().GetBalance(ctx(), master_, "akvl").amount, math::Int(kFunds));

  // A scoped permission beside the plain one is not a duplicate, because the two texts differ.
  auto scoped = base;
  scoped.add_permissions("write_data:intent-1");
  EXPECT_TRUE(run(&MsgServer::RegisterAgentKey, scoped));
}

TEST_F(RegisterAgentKeyTest, KeyLimitCountsRevokedKeysAndPermissionsAreCapped) {
  v1::Params p = keeper_.GetParams(ctx());
  p.set_max_keys_per_master(1);
  p.set_max_permissions(1);
  ASSERT_TRUE(keeper_.SetParams(ctx(), p));
  // The second permission is unknown as well, so the expected text proves that the count is
  // checked first.
  auto many = registration(5, {"write_data", "fly"});
  auto r = run(&MsgServer::RegisterAgentKey, many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "too many permissions: invalid request");

  // The refused attempt above stored nothing, so seed 5 is still free; without permissions it
  // stays within the maximum of 1.
  const std::string agent = registerKey(registration(5));
  auto key = *keeper_.GetKey(ctx(), agent);
  // Sets the status directly in the record instead of sending a revocation, which keeps the test
  // on the count alone.
  key.set_status("revoked");
  ASSERT_TRUE(keeper_.SetKey(ctx(), key));
  // Needs another seed: with seed 5 the answer would be "already registered", which is checked
  // before the key limit.
  r = run(&MsgServer::RegisterAgentKey, registration(6));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTooManyKeys));
  EXPECT_EQ(r.error().text(), "at most 1 agent keys per account: too many agent keys for account");
}

TEST(DataGrantRule, Lengths) {
  v1::AgentKey key;
  // Far too short for a public key, yet the first cases pass: the grant rule does not validate the
  // key itself.
  key.set_encryption_public_key("02ab");
  const std::string nonce(24, 'c');
  std::vector<std::string> two = {"a", "b"};
  std::vector<std::string> none;
  std::vector<std::string> dup = {"a", "a"};
  std::vector<std::string> empty = {""};
  // One entry over the maximum of 64. The loop makes the entries distinct, so the duplicate rule
  // cannot be what refuses them.
  std::vector<std::string> many(65);
  for (size_t i = 0; i < many.size(); ++i) many[i] = std::to_string(i);
  struct Case {
    std::string key;
    std::string nonce;
    // A span does not own its texts, so the vectors above must live as long as the cases.
    std::span<const std::string> scope;
    std::string error;  // empty: passes
  };
  // Lengths are given in hex digits: 160 are the 80 bytes wanted for two collections, while 96 are
  // 48 bytes, right for an empty scope but too short for two.
  const std::vector<Case> cases = {
      {std::string(160, 'a'), nonce, two, ""},
      {"0x" + std::string(96, 'a'), "0x" + nonce, none, ""},
      {std::string(96, 'a'), nonce, two, "wrapped data key is 48 bytes, want 80 for 2 collection(s)"},
      {std::string(96, 'a'), std::string(22, 'c'), none,
       "wrapped data key nonce must be 12 bytes of hex"},
      {"zz", nonce, none, "wrapped data key is not hex"},
      {std::string(96, 'a'), nonce, many, "data_scope has at most 64 entries"},
      {std::string(96, 'a'), nonce, dup, "duplicate data_scope entry a"},
      {std::string(96, 'a'), nonce, empty, "data_scope contains an empty collection id"},
      {"", nonce, none, "wrapped data key and nonce must be provided together"},
  };
  for (const Case& c : cases) {
    auto r = validateDataGrantUpdate({c.key, c.nonce, c.scope}, key);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.error;
      // Every refusal must wrap the same base error, so its text is appended here instead of being
      // repeated in the table.
      EXPECT_EQ(r.error().text(), c.error + ": invalid request");
    }
  }
}

TEST_F(RegisterAgentKeyTest, EncryptionKeyKeepsTheLatest) {
  v1::MsgRegisterEncryptionKey m;
  m.set_master(chain::accAddressToBech32(master_));
  m.set_encryption_public_key("0x" + agentPublicKey(7));
  ASSERT_TRUE(run(&MsgServer::RegisterEncryptionKey, m));
  // Moves the block time forward, so that the stored update time shows which registration wrote
  // the record.
  open(kT0 + 5);
  m.set_encryption_public_key(agentPublicKey(8));
  auto r = run(&MsgServer::RegisterEncryptionKey, m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->owner(), m.master());
  auto stored = keeper_.GetEncryptionKey(ctx(), m.master());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->encryption_public_key(), agentPublicKey(8));
  EXPECT_EQ(stored->updated_at_unix(), kT0 + 5);

  // An empty key is refused and is not a way to clear the stored one.
  m.set_encryption_public_key("");
  r = run(&MsgServer::RegisterEncryptionKey, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "encryption_public_key is required: invalid request");
}

}  // namespace
}  // namespace korvel::agentkey::testing
