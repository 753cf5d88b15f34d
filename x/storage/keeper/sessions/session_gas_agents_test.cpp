/*
 * Checks who pays for an agent's transactions and what a revocation leaves behind, against a real
 * store and a fee-grant host. Sessions are written straight through the session store instead of
 * being opened, so no coins are locked and a test grants the allowance itself where it needs one.
 * Expectations then look at three places: the returned answer, the allowance, and the index and
 * record left in the store.
 */
#include "x/storage/keeper/sessions/session_gas_agents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/sessions/session_gas.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

using testing::account;
using testing::bech;
using testing::KeeperTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SessionGasAgentsTest : public KeeperTest {
 protected:
  SessionGasAgentsTest() { keeper_.SetFeeGrantKeeper(host_.feeGrant()); }

  // Budget 500, prepaid fee 10 and creation time 1000 are the numbers the tests below calculate
  // with. Without an account the session is a legacy one, whose gas is granted by the "storage"
  // module account.
  v1::UploadSession gasSession(const std::string& id, uint8_t agent, bool withAccount) {
    v1::UploadSession s;
    s.set_session_id(id);
    s.set_user(bech(1));
    s.set_agent(bech(agent));
    s.set_status("active");
    s.set_gas_budget("500");
    s.set_fee_remaining("10");
    s.set_created_at_unix(1000);
    if (withAccount) s.set_gas_account(chain::accAddressToBech32(sessionGasAccountFor(id)));
    return s;
  }
  void put(const v1::UploadSession& s) { ASSERT_TRUE(SetUploadSession(keeper_, ctx(), s)); }
  // The allowance is set up apart from the session, so its amount may differ from the gas budget,
  // as if part had been spent.
  void grant(BytesView granter, uint8_t agent, int64_t amount) {
    cosmos::feegrant::v1beta1::BasicAllowance a;
    auto* c = a.add_spend_limit();
    c->set_denom(std::string(testing::kDenom));
    c->set_amount(std::to_string(amount));
    auto r = host_.feeGrant().GrantAllowance(ctx(), granter, account(agent), a);
    ASSERT_TRUE(r) << r.error().text();
  }
  bool hasAllowance(BytesView granter, uint8_t agent) {
    return host_.feeGrant().GetAllowance(ctx(), granter, account(agent)).has_value();
  }
};

TEST_F(SessionGasAgentsTest, ChargeAnswers) {
  auto s = gasSession("session_1", 2, true);
  put(s);
  auto legacy = gasSession("session_2", 2, false);
  put(legacy);

  // A legacy session answers before the granter is compared, which is why a meaningless granter
  // raises no error here.
  auto none = SessionGasCharge(keeper_, ctx(), "session_2", "anything", account(2));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->agent, "");
  EXPECT_FALSE(none->chargesAllowance);
  // An unknown session is an empty answer too, not an error.
  EXPECT_EQ(SessionGasCharge(keeper_, ctx(), "session_9", "x", account(2))->agent, "");

  auto ok = SessionGasCharge(keeper_, ctx(), "session_1", s.gas_account(), account(2));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->agent, bech(2));
  EXPECT_TRUE(ok->chargesAllowance);
  // The session was created at 1000, so a start of 1001 leaves it out: it still pays the fee, but
  // the spending no longer counts against the allowance.
  SetUploadSessionAllowanceFrom(keeper_, ctx(), 1001);
  EXPECT_FALSE(SessionGasCharge(keeper_, ctx(), "session_1", s.gas_account(), account(2))
                   ->chargesAllowance);

  // The right payer with a wrong granter, then the right granter with a wrong payer, so each check
  // is seen to fail on its own.
  auto granter = SessionGasCharge(keeper_, ctx(), "session_1", bech(7), account(2));
  ASSERT_FALSE(granter);
  EXPECT_THAT(granter.error().text(),
              HasSubstr("upload session session_1 gas escrow does not match the fee granter"));
  auto payer = SessionGasCharge(keeper_, ctx(), "session_1", s.gas_account(), account(3));
  ASSERT_FALSE(payer);
  EXPECT_THAT(payer.error().text(), HasSubstr("upload session session_1 names another agent key"));
}

TEST_F(SessionGasAgentsTest, ByGranterFindsTheMatchingSession) {
  auto first = gasSession("session_1", 2, true);
  auto second = gasSession("session_2", 2, true);
  put(first);
  put(second);
  // Asking for the second session's account makes the search pass over session_1, which belongs to
  // the same agent.
  auto found = SessionGasChargeByGranter(keeper_, ctx(), second.gas_account(), account(2));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->agent, bech(2));
  // No match, an empty granter and an empty payer all give the empty answer, so the fee is simply
  // not a session's concern.
  EXPECT_EQ(SessionGasChargeByGranter(keeper_, ctx(), bech(9), account(2))->agent, "");
  EXPECT_EQ(SessionGasChargeByGranter(keeper_, ctx(), "", account(2))->agent, "");
  EXPECT_EQ(SessionGasChargeByGranter(keeper_, ctx(), second.gas_account(), {})->agent, "");
}

TEST_F(SessionGasAgentsTest, RevokeCountsLiveGrantsAndDropsStaleEntries) {
  auto live = gasSession("session_1", 2, true);
  put(live);
  const Bytes gasAccount = sessionGasAccountFor("session_1");
  grant(gasAccount, 2, 500);
  auto closed = gasSession("session_2", 2, true);
  put(closed);  // indexed while active ...
  closed.set_status("closed");
  // Writing the record directly goes around SetUploadSession, so the index entry made by put stays
  // in place.
  keeper_.store(ctx()).set(UploadSessionKey("session_2"), encodeRecord(closed));  // ... now stale
  keeper_.store(ctx()).set(agentSessionKey(bech(2), "session_3"), Bytes{0x01});    // no record

  auto r = RevokeSessionGasGrantsForAgent(keeper_, ctx(), bech(2));
  ASSERT_FALSE(r.error) << r.error->text();
  // Three index entries were visited, but only the live session counts; the other two are just
  // removed.
  EXPECT_EQ(r.count, 1u);
  EXPECT_TRUE(keysUnder(0x5e).empty());
  EXPECT_FALSE(hasAllowance(gasAccount, 2));
  // With a gas account of its own the budget stays as written; only legacy gas is turned into fee.
  EXPECT_EQ(GetUploadSession(keeper_, ctx(), "session_1")->gas_budget(), "500");

  // Written again while active, the entry comes back and a second revocation finds the
  // allowance already gone.
  put(live);
  auto again = RevokeSessionGasGrantsForAgent(keeper_, ctx(), bech(2));
  ASSERT_FALSE(again.error) << again.error->text();
  // The handler's not-found result is accepted, so the session counts again although no allowance
  // existed.
  EXPECT_EQ(again.count, 1u);

  auto bad = RevokeSessionGasGrantsForAgent(keeper_, ctx(), "nonsense");
  ASSERT_TRUE(bad.error);
  EXPECT_THAT(bad.error->text(), ::testing::StartsWith("invalid agent: nonsense"));
}

// A session past its expiry with intents still open keeps its agent's grant until the key is
// revoked; the revocation ends it like an active one's.
TEST_F(SessionGasAgentsTest, RevokeEndsTheGrantOfAnExpiredSessionToo) {
  auto expired = gasSession("session_5", 4, true);
  expired.set_status("expired");
  put(expired);
  const Bytes gasAccount = sessionGasAccountFor("session_5");
  grant(gasAccount, 4, 500);
  auto r = RevokeSessionGasGrantsForAgent(keeper_, ctx(), bech(4));
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.count, 1u);
  EXPECT_FALSE(hasAllowance(gasAccount, 4));
  EXPECT_TRUE(keysUnder(0x5e).empty());
  // The sweep ends the grant only and leaves the session's status alone.
  EXPECT_EQ(GetUploadSession(keeper_, ctx(), "session_5")->status(), "expired");
}

TEST_F(SessionGasAgentsTest, LegacyGasLeftBecomesFee) {
  auto legacy = gasSession("session_4", 3, false);
  put(legacy);
  // An allowance of 300 against a budget of 500 stands for 200 already spent, so the fee grows
  // from 10 to 310.
  grant(chain::moduleAddress("storage"), 3, 300);
  auto r = RevokeSessionGasGrantsForAgent(keeper_, ctx(), bech(3));
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.count, 1u);
  auto after = GetUploadSession(keeper_, ctx(), "session_4");
  EXPECT_EQ(after->fee_remaining(), "310");
  EXPECT_EQ(after->gas_budget(), "0");
  EXPECT_FALSE(hasAllowance(chain::moduleAddress("storage"), 3));
  EXPECT_TRUE(keysUnder(0x5e).empty());
}

TEST_F(SessionGasAgentsTest, RevokeNeedsTheRouterHandler) {
  // The nullptr is the router; the other collaborators are the fixture's own.
  Keeper noRouter(storeKey_, host_.bank(), host_.accounts(), host_.staking(), nullptr, bech(0xa0),
                  std::string(testing::kDenom));
  auto s = gasSession("session_5", 2, true);
  put(s);
  auto r = revokeSessionGasGrant(noRouter, ctx(), s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(),
              HasSubstr("message router is not configured: cannot revoke the session gas grant"));
  // The same keeper now succeeds, because the budget is checked before the router.
  s.set_gas_budget("0");
  EXPECT_TRUE(revokeSessionGasGrant(noRouter, ctx(), s));  // no gas: nothing to end
}

}  // namespace
}  // namespace korvel::storage
