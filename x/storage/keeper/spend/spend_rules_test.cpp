/*
 * Checks the amounts that the storage spend rules give when asked through the agent-key registry,
 * as a real charge would ask. Each test registers the rules itself, because some need a registry
 * that is already partly owned or sealed. The quotes are compared with the fee formulas, and some
 * also with plain numbers, so a fault in a formula cannot hide behind the same formula in the
 * test.
 */
#include "x/storage/keeper/spend/spend_rules.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/codec.h"
#include "korvel/storage/v1/collections.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/spend_registry.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using agentkey::AgentKeyWiring;
using agentkey::ExtractSpend;
using google::protobuf::Message;
using testing::bech;

// The registry belongs to the process, so it is emptied on both sides of each test. Otherwise
// rules holding an earlier test's keeper would answer here.
class SpendRulesTest : public testing::KeeperTest {
 protected:
  SpendRulesTest() { AgentKeyWiring::ResetProcess(); }
  ~SpendRulesTest() override { AgentKeyWiring::ResetProcess(); }

  Result<math::Int> spend(const Message& msg) { return ExtractSpend(ctx(), msg); }
  v1::Params params() { return *keeper_.GetParams(ctx()); }
};

// The result is a base pointer so that one table can hold many message types. Without a fill
// function the message keeps its defaults, which also tests empty amounts.
template <class M>
std::shared_ptr<Message> make(std::function<void(M&)> fill = {}) {
  auto m = std::make_shared<M>();
  if (fill) fill(*m);
  return m;
}

TEST_F(SpendRulesTest, ServiceFeeZeroAndAmountRows) {
  ASSERT_TRUE(registerSpendExtractors(keeper_));
  const math::Int e15(int64_t{1'000'000'000'000'000});
  struct Case {
    std::shared_ptr<Message> msg;
    math::Int want;
  };
  // Expected fees are the default parameters in units of 10^15. The stake of 999999 in the miner
  // registration does not count: only the service fee is charged. An empty top-up still costs the
  // fee, and an empty delegation costs nothing.
  const std::vector<Case> cases = {
      {make<v1::MsgBatchCommit>(), 5 * e15},
      {make<v1::MsgFinalizeDeal>(), 10 * e15},
      {make<v1::MsgTerminateDeal>(), 20 * e15},
      {make<v1::MsgSettleIntent>(), 10 * e15},
      {make<v1::MsgRegisterMiner>([](auto& m) { m.set_stake("999999"); }), 100 * e15},
      {make<v1::MsgDeregisterMiner>(), 20 * e15},
      {make<v1::MsgAdjustCapacity>(), 20 * e15},
      {make<v1::MsgCreateCollection>(), 10 * e15},
      {make<v1::MsgAppendRecord>(), 10 * e15},
      {make<v1::MsgPermanentFundTopUp>([](auto& m) { m.set_amount("5"); }), 20 * e15 + 5},
      {make<v1::MsgPermanentFundTopUp>(), 20 * e15},
      {make<v1::MsgLegacyDelegateStake>([](auto& m) { m.set_amount("77"); }), 77},
      {make<v1::MsgLegacyDelegateStake>(), 0},
      {make<v1::MsgTransferIntent>(), 0},
      {make<v1::MsgLegacyUndelegateStake>(), 0},
      {make<v1::MsgRemoveRecord>(), 0},
      {make<v1::MsgPutKeyEnvelope>(), 0},
      {make<v1::MsgCloseUploadSession>(), 0},
      {make<v1::MsgRevokeShare>(), 0},
      {make<v1::MsgRequestRepair>(), 0},
      {make<v1::MsgReassignShards>(), 0},
      {make<v1::MsgClaimRepair>(), 0},
      {make<v1::MsgCompleteRepair>(), 0},
      {make<v1::MsgSubmitProof>(), 0},
      {make<v1::MsgAnnounceProvider>(), 0},
  };
  for (const auto& c : cases) {
    auto got = spend(*c.msg);
    ASSERT_TRUE(got) << chain::typeUrlOf(*c.msg) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << chain::typeUrlOf(*c.msg);
  }
  // These types must stay without an owner, so that adding a rule for one of them is a deliberate
  // change.
  for (auto url : {"/korvel.storage.v1.MsgClaimMiningRewards", "/korvel.storage.v1.MsgCreateUploadSession",
                   "/korvel.storage.v1.MsgStartMinerDrain", "/cosmos.bank.v1beta1.MsgSend"}) {
    EXPECT_EQ(AgentKeyWiring::Process().registry().OwnerOf(url), "") << url;
  }
  // A missing rule is an error and not a spend of zero, which would let the message run without a
  // charge.
  auto none = spend(v1::MsgClaimMiningRewards{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(agentkey::ErrNoSpendRule));
}

// One message is changed step by step, so the order counts: fields set for one quote carry over to
// the next unless they are cleared.
TEST_F(SpendRulesTest, DealQuote) {
  ASSERT_TRUE(registerSpendExtractors(keeper_));
  const v1::Params p = params();
  v1::MsgCreateIntent m;
  m.set_file_size(5000);
  m.mutable_policy()->set_duration_seconds(3 * 86400);
  EXPECT_EQ(spend(m), RequiredFee(p, 5000, 3 * 86400) + CreateIntentFee(p, 5000));
  m.set_locked_fee("7");
  // The locked fee takes the place of the size and duration price; the creation fee stays on top.
  EXPECT_EQ(spend(m), 7 + CreateIntentFee(p, 5000));
  m.clear_policy();
  m.clear_locked_fee();
  // A message without a policy is priced with a duration of 0, so the size costs nothing per day.
  EXPECT_EQ(spend(m), RequiredFee(p, 5000, 0) + CreateIntentFee(p, 5000));

  // No session is stored yet, so the quote fails and does not fall back to the current parameters.
  m.set_session_id("session_4");
  auto missing = spend(m);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrInvalidRequest));
  EXPECT_EQ(missing.error().text(), "upload session session_4 not found: invalid request");

  v1::UploadSession session;
  session.set_session_id("session_4");
  v1::UploadSessionFeeSnapshot& snap = *session.mutable_fee_snapshot();
  snap.set_base_fee_per_byte_per_day("2");
  snap.set_fixed_fee_per_intent("11");
  snap.set_create_intent_fee_floor("13");
  snap.set_batch_commit_fee("17");
  snap.set_finalize_fee("19");
  // The record goes straight into the store under its key, so it needs no user, agent or status;
  // the quote reads only the fee snapshot.
  keeper_.store(ctx()).set(UploadSessionKey("session_4"), encodeRecord(session));
  m.set_locked_fee("1");  // no part in a session's quote
  m.mutable_policy()->set_duration_seconds(86400);
  EXPECT_EQ(spend(m), RequiredFee(snap, 5000, 86400) + CreateIntentFee(snap, 5000) + 17 + 19);
  // 2 × 5000 × 1 day + 11, the floor 13, and the two reserves.
  EXPECT_EQ(spend(m), math::Int(10011 + 13 + 36));
}

// The same message is priced before and after its intent exists. The 1000 below is the stored
// intent's file size, which the message does not carry.
TEST_F(SpendRulesTest, Renewal) {
  ASSERT_TRUE(registerSpendExtractors(keeper_));
  v1::MsgRenewDeal renew;
  renew.set_intent_id("intent_x");
  renew.set_duration(2 * 86400);
  auto missing = spend(renew);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrIntentNotFound));
  EXPECT_EQ(missing.error().text(), "intent not found");

  ASSERT_TRUE(keeper_.SetIntent(ctx(), testing::paidIntent("intent_x", bech(1))));
  const v1::Params p = params();
  EXPECT_EQ(spend(renew), RequiredFee(p, 1000, 2 * 86400) + amountOf(p.service_fees().renew()).value());
}

// The fee is changed after registration. Getting 42 shows that the rule holds a keeper and not a
// fee read when it was made.
TEST_F(SpendRulesTest, RulesReadTheParametersAtSpendTime) {
  ASSERT_TRUE(registerSpendExtractors(keeper_));
  v1::Params p = params();
  p.mutable_service_fees()->set_finalize("42");
  ASSERT_TRUE(keeper_.SetParams(ctx(), p));
  EXPECT_EQ(spend(v1::MsgFinalizeDeal{}), math::Int(42));
}

// Rebinding twice works because the owner is the same both times.
TEST_F(SpendRulesTest, RegistrationAndRebinding) {
  RebindSpendExtractors(keeper_);
  RebindSpendExtractors(keeper_);
  EXPECT_EQ(AgentKeyWiring::Process().registry().OwnerOf("/korvel.storage.v1.MsgAnnounceProvider"),
            "storage");

  // Another module holding a row stops the registration there; earlier rows stay.
  AgentKeyWiring::ResetProcess();
  // MsgRenewDeal is the fourth row of the table. The three before it, ending with MsgFinalizeDeal,
  // are registered, and MsgTerminateDeal after it is never reached.
  ASSERT_TRUE(agentkey::RegisterSpendExtractor(
      "other", "/korvel.storage.v1.MsgRenewDeal",
      [](const chain::Context&, const Message&) -> Result<math::Int> { return math::Int(1); }));
  auto r = registerSpendExtractors(keeper_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(agentkey::ErrSpendRuleOwned));
  EXPECT_EQ(AgentKeyWiring::Process().registry().OwnerOf("/korvel.storage.v1.MsgFinalizeDeal"),
            "storage");
  EXPECT_EQ(AgentKeyWiring::Process().registry().OwnerOf("/korvel.storage.v1.MsgTerminateDeal"),
            "");
  // The same conflict is still in place, but the host's entry throws it where the plain function
  // returns it.
  EXPECT_THROW(RebindSpendExtractors(keeper_), std::logic_error);
}

// The registry is sealed while empty: registration reports success, yet no rule is there to answer
// the charge.
TEST_F(SpendRulesTest, ASealedRegistryIsPassedOver) {
  AgentKeyWiring::Process().registry().Seal();
  ASSERT_TRUE(registerSpendExtractors(keeper_));
  auto r = spend(v1::MsgFinalizeDeal{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(agentkey::ErrNoSpendRule));
}

}  // namespace
}  // namespace korvel::storage
