/*
 * Checks the three outcomes of settling: an unfinalized intent is closed with a refund, a paid
 * deal is only reported, and other requests are refused with an exact error text. Recorded calls
 * and events are cleared after the setup, so what remains comes from the settlement itself.
 */
#include "x/storage/keeper/deals/intent_settlement.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/deals/deal_end_fixture.h"
#include "x/storage/keeper/deals/purge_queue.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace intent_settlement_test {

using ::testing::ElementsAre;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kNow = testing::kGenesisTime + 5;

// Uses the fixture's small deal fees and wraps the message, with the intent's owner as the default
// signer.
class SettlementTest : public testing::DealEndTest {
 protected:
  SettlementTest() { useSmallDealFees(); }

  Result<v1::MsgSettleIntentResponse> settle(const std::string& id,
                                             const std::string& signer = "") {
    v1::MsgSettleIntent msg;
    msg.set_signer(signer.empty() ? user_ : signer);
    msg.set_intent_id(id);
    return SettleIntent(k(), ctx(), msg);
  }
};

// Of the 1000 locked, 200 go to the two miners and 800 return to the user, who also pays the
// settlement fee. The balance therefore changes by 800 less kSettleFee.
TEST_F(SettlementTest, AnUnfinishedIntentIsCancelledAndSettled) {
  unfinalized("intent_u", 1000, {1, 1});
  const math::Int before = balance(user_);
  rs_.calls.clear();
  (void)ctx().events().take();

  auto r = settle("intent_u");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->intent_id(), "intent_u");
  EXPECT_EQ(r->status(), "settled");
  EXPECT_EQ(r->refunded_fee(), "800");
  // Empty and not "0", because this path does not set the field.
  EXPECT_EQ(r->paid_fee(), "");
  EXPECT_EQ(balance(user_), before - kSettleFee + 800);
  EXPECT_EQ(balance(miners_[0]) + balance(miners_[1]), math::Int(200));
  EXPECT_THAT(callsNamed("forfeitDeferredMinerFee"),
              ElementsAre("forfeitDeferredMinerFee(intent_u)"));

  const v1::Intent got = k().GetIntent(ctx(), "intent_u").value();
  EXPECT_EQ(got.status(), kIntentSettled);
  EXPECT_EQ(got.storage_status(), kStorageDeleted);
  EXPECT_EQ(got.locked_fee(), "0");
  EXPECT_EQ(got.refunded_fee(), "800");
  EXPECT_TRUE(IntentPurgePending(k(), ctx(), "intent_u"));
  auto done = events("korvel.storage.settle_intent");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(attrs(done[0]),
            (Pairs{{"intent_id", "intent_u"}, {"user", user_}, {"refunded_fee", "800"}}));
  // Exactly one service fee event shows that the fee was charged once.
  EXPECT_EQ(events("korvel.storage.service_fee").size(), 1u);
}

// The refunded amount of 12 is planted to show that the answer comes from the stored intent. The
// full store dump, the balance, the events and the payment calls must all be unchanged.
TEST_F(SettlementTest, APaidDealIsOnlyReported) {
  v1::Intent deal = paid("intent_p", {1}, kNow + 500);
  deal.set_refunded_fee("12");
  putIntent(deal);
  const auto before = dump();
  const math::Int balanceBefore = balance(user_);
  rs_.calls.clear();
  (void)ctx().events().take();

  auto r = settle("intent_p");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), "finalized");
  EXPECT_EQ(r->refunded_fee(), "12");
  EXPECT_EQ(r->paid_fee(), "1000");
  EXPECT_TRUE(dump() == before);
  EXPECT_EQ(balance(user_), balanceBefore);
  EXPECT_TRUE(ctx().events().events().empty());
  EXPECT_TRUE(rs_.calls.empty());
}

// Each case fails at a different check: the status, the owner and the lookup.
TEST_F(SettlementTest, Refusals) {
  v1::Intent terminated = testing::paidIntent("intent_t", user_);
  terminated.set_status(std::string(kIntentTerminated));
  terminated.set_storage_status(std::string(kStorageDeleted));
  putIntent(terminated);
  unfinalized("intent_u", 1000, {1});
  struct Case {
    const char* id;
    std::string signer;
    const char* error;
  };
  const Case cases[] = {
      {"intent_t", "",
       "intent status terminated cannot be settled: intent is not in a valid state for this "
       "operation"},
      {"intent_u", testing::bech(0x53), "intent user mismatch: invalid request"},
      {"intent_none", "", "intent not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = settle(c.id, c.signer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace korvel::storage
