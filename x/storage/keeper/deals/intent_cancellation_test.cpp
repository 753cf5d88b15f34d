/*
 * Tests closeUnfinalizedIntent, and through it the sharing of the fee, with the fixture's miners,
 * balances and fake services. Most cases build an intent with a given escrow and a list of receipt
 * counts per miner, close it, and compare the returned closure with balances, record fields and
 * recorded calls. The closure changes only the caller's copy, so the fee fields are read from the
 * local intent and not from the keeper.
 */
#include "x/storage/keeper/deals/intent_cancellation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/deals/deal_end_fixture.h"
#include "x/storage/keeper/deals/purge_queue.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {
namespace {

using ::testing::ElementsAre;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class CancellationTest : public testing::DealEndTest {
 protected:
  // For closures that are expected to succeed. A failure is reported with its text, and value_or
  // then gives zero amounts so the test can go on without reading a missing value.
  IntentClosure close(v1::Intent& intent, bool voluntary) {
    auto r = closeUnfinalizedIntent(k(), ctx(), intent, voluntary);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(IntentClosure{});
  }
  // Reads the pool where shares end up that could not be delivered.
  math::Int feePool() { return amountOf(k().GetRewardPools(ctx())->storage_fee_pool()).value(); }
};

TEST_F(CancellationTest, FeeIsSplitByReceiptCountsAndTheRestRefunded) {
  // Six receipts in all, held 3, 2 and 1 by three miners.
  v1::Intent intent = unfinalized("intent_a", 1000, {3, 2, 1});
  const math::Int userBefore = balance(user_);
  const math::Int moduleBefore = moduleBalance();
  // Building the intent may record calls of its own; they are dropped before the closure.
  rs_.calls.clear();

  IntentClosure c = close(intent, false);  // 1000 bps of 1000 = 100

  EXPECT_EQ(c.fee, math::Int(100));
  EXPECT_EQ(c.refund, math::Int(900));
  EXPECT_EQ(balance(miners_[0]), math::Int(50));
  EXPECT_EQ(balance(miners_[1]), math::Int(33));
  EXPECT_EQ(balance(miners_[2]), math::Int(17));
  EXPECT_EQ(balance(user_), userBefore + math::Int(900));
  // Fee and refund together take exactly the escrow out of the module: 100 + 900.
  EXPECT_EQ(moduleBalance(), moduleBefore - math::Int(1000));
  auto releases = events("korvel.storage.release");
  // One release event for each paid miner. The refund is a fourth payout but emits no release.
  ASSERT_EQ(releases.size(), 3u);
  EXPECT_EQ(
      attrs(releases[0]),
      (Pairs{{"pool", "cancellation_fee_miner"}, {"recipient", miners_[0]}, {"amount_wei", "50"}}));
  EXPECT_EQ(*releases[1].find("amount_wei"), "33");
  EXPECT_EQ(*releases[2].find("recipient"), miners_[2]);
  // The order matters as well: miners by ascending address, then the user.
  EXPECT_THAT(callsNamed("payOutInt"),
              ElementsAre("payOutInt(" + miners_[0] + ", 50)", "payOutInt(" + miners_[1] + ", 33)",
                          "payOutInt(" + miners_[2] + ", 17)", "payOutInt(" + user_ + ", 900)"));
  EXPECT_EQ(intent.locked_fee(), "0");
  EXPECT_EQ(intent.paid_fee(), "100");
  EXPECT_EQ(intent.refunded_fee(), "900");
  EXPECT_TRUE(IntentPurgePending(k(), ctx(), "intent_a"));
  EXPECT_EQ(feePool(), math::Int(0));
  // The reservations are gone: no miner keeps bytes reserved for the intent.
  for (const auto& m : miners_) EXPECT_EQ(miner(m).reserved_bytes(), 0u) << m;
}

TEST_F(CancellationTest, FeeAndRefundEdges) {
  struct Case {
    const char* name;
    int64_t locked;
    std::vector<int> holders;
    bool voluntary;
    int64_t fee;
  };
  const Case cases[] = {
      {"no receipt pays no fee", 1000, {}, false, 0},
      {"the minimum lifts a small share", 500, {1}, false, 100},
      {"a fee reaching the escrow leaves no refund", 60, {1, 1}, false, 60},
      {"the voluntary rate", 1000, {1}, true, 200},
      {"no escrow", 0, {2}, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's state lasts through the loop, so each case needs an id of its own.
    const std::string id = "intent_" + std::to_string(n++);
    v1::Intent intent = unfinalized(id, c.locked, c.holders);
    // Taken anew for each case, because earlier refunds have already changed the balance.
    const math::Int userBefore = balance(user_);
    IntentClosure got = close(intent, c.voluntary);
    EXPECT_EQ(got.fee, math::Int(c.fee));
    EXPECT_EQ(got.refund, math::Int(c.locked - c.fee));
    EXPECT_EQ(balance(user_), userBefore + math::Int(c.locked - c.fee));
    EXPECT_EQ(intent.paid_fee(), std::to_string(c.fee));
    EXPECT_EQ(intent.locked_fee(), "0");
    // Compared as an amount and not as text: with no refund the field is never written, while
    // paid_fee and locked_fee are written by every closure.
    EXPECT_EQ(amountOf(intent.refunded_fee()).value(), math::Int(c.locked - c.fee));
  }
}

TEST_F(CancellationTest, UndeliverableSharesGoToTheStorageFeePool) {
  // Two receipts of a holder whose address does not decode, one each of two miners; the bank
  // refuses the first real payment.
  v1::Intent intent = unfinalized("intent_b", 1000, {1, 1});
  append(testing::receiptOf("intent_b", 1, 0, "zz-bogus", hashOf("intent_b", 90), kShardSize));
  append(testing::receiptOf("intent_b", 1, 1, "zz-bogus", hashOf("intent_b", 91), kShardSize));
  // Only the first payout is refused. The second miner's share and the user's refund go through
  // the same call and succeed.
  int payouts = 0;
  rs_.script["payOutInt"] = [&](const chain::Context&) -> Result<void> {
    if (payouts++ == 0) return fail(Error("bank says no"));
    return {};
  };
  // Fee 100 over 4 receipts, addresses sorted: "zz-bogus" sorts after the bech32 texts.
  ASSERT_LT(miners_[1], std::string("zz-bogus"));
  IntentClosure c = close(intent, false);
  EXPECT_EQ(c.fee, math::Int(100));
  // The refused first payout falls on miners_[0] because addresses are paid in ascending order.
  EXPECT_EQ(balance(miners_[0]), math::Int(0));   // its payment failed
  EXPECT_EQ(balance(miners_[1]), math::Int(25));  // still paid
  EXPECT_EQ(feePool(), math::Int(75));            // 25 refused + 50 of the bad address
  // A share moved to the pool emits no release, so only the one delivered payment shows.
  ASSERT_EQ(events("korvel.storage.release").size(), 1u);
}

TEST_F(CancellationTest, SessionIntentUsesTheSnapshotAndCreditsTheSession) {
  v1::UploadSession s;
  s.set_session_id("sess_1");
  s.set_user(user_);
  s.set_fee_remaining("0");
  s.set_open_intents(2);
  // The minimum of 10 lies below 3000 bps of 1000, so the rate alone decides the fee.
  s.mutable_fee_snapshot()->set_min_cancellation_fee("10");
  s.mutable_fee_snapshot()->set_cancellation_fee_bps(500);
  s.mutable_fee_snapshot()->set_voluntary_cancellation_fee_bps(3000);
  rs_.uploadSessions["sess_1"] = s;
  v1::Intent intent = unfinalized("intent_s", 1000, {1});
  intent.set_session_id("sess_1");
  intent.set_service_reserve("40");
  const math::Int userBefore = balance(user_);
  rs_.calls.clear();

  IntentClosure c = close(intent, true);

  EXPECT_EQ(c.fee, math::Int(300));  // the snapshot's voluntary rate, not the parameters'
  EXPECT_EQ(c.refund, math::Int(700));
  // The refund is credited to the session, so the user's own account must not move.
  EXPECT_EQ(balance(user_), userBefore);
  // Fixes the whole sequence: the miner is paid first, refund and reserve are credited separately,
  // and settling comes last.
  EXPECT_THAT(rs_.calls,
              ElementsAre("GetUploadSession(sess_1)", "payOutInt(" + miners_[0] + ", 300)",
                          "emitRelease(cancellation_fee_miner, " + miners_[0] + ", 300)",
                          "creditUploadSessionFee(sess_1, 700)",
                          "creditUploadSessionFee(sess_1, 40)", "sessionIntentSettled(sess_1)"));
  // The session started at 0 and gets the refund of 700 plus the reserve of 40.
  EXPECT_EQ(rs_.uploadSessions["sess_1"].fee_remaining(), "740");
  // Settling took one off the two open intents.
  EXPECT_EQ(rs_.uploadSessions["sess_1"].open_intents(), 1u);
  EXPECT_EQ(intent.service_reserve(), "0");
}

TEST_F(CancellationTest, MissingSessionReadsAsZeroFee) {
  v1::Intent intent = unfinalized("intent_m", 1000, {2});
  // No session is stored under this id, so the default snapshot applies: the miner's two receipts
  // earn nothing and the whole escrow counts as refund.
  intent.set_session_id("sess_gone");
  IntentClosure c = close(intent, false);
  EXPECT_EQ(c.fee, math::Int(0));
  EXPECT_EQ(c.refund, math::Int(1000));
  EXPECT_EQ(balance(miners_[0]), math::Int(0));
}

TEST_F(CancellationTest, RefusalsAndNoOps) {
  // With no receipts the full 1000 is due to the user, so the closure has to decode the user's
  // address and fails there.
  v1::Intent bad = unfinalized("intent_u", 1000, {});
  bad.set_user("korvel1nonsense");
  auto r = closeUnfinalizedIntent(k(), ctx(), bad, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid intent user: korvel1nonsense: invalid request");

  v1::Intent paid = testing::paidIntent("intent_p", user_);
  paid.set_locked_fee("1000");
  rs_.calls.clear();
  // A finalized intent yields zero amounts without an error; its escrow, the services and the
  // purge queue must stay untouched.
  IntentClosure c = close(paid, false);
  EXPECT_EQ(c.fee, math::Int(0));
  EXPECT_EQ(c.refund, math::Int(0));
  EXPECT_EQ(paid.locked_fee(), "1000");
  EXPECT_TRUE(rs_.calls.empty());
  EXPECT_FALSE(IntentPurgePending(k(), ctx(), "intent_p"));
}

}  // namespace
}  // namespace korvel::storage
