/*
 * Runs DeleteIntentForGovernance against the keeper of the deal-end fixture and checks the stored
 * record, the balances, the purge queue and the emitted events. The cases follow the function's
 * branches: refusal, an unfinalized intent, a paid deal, and a paid deal whose settlement fails.
 * The fixture records the calls made to its fake services in rs_.calls and lets a test replace a
 * call's outcome through rs_.script.
 */
#include "x/storage/keeper/deals/governance_delete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/deals/deal_end_fixture.h"
#include "x/storage/keeper/deals/purge_queue.h"

namespace korvel::storage {
namespace {

using ::testing::ElementsAre;

class GovernanceDeleteTest : public testing::DealEndTest {
 protected:
  // Keeps just the two event types that the deletion itself emits, in order of emission, so that
  // release events from the cancellation payouts don't disturb the comparison.
  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type == "korvel.storage.purge_queued" || e.type == "korvel.storage.governance_delete") {
        out.push_back(e.type);
      }
    }
    return out;
  }
};

TEST_F(GovernanceDeleteTest, Refusals) {
  v1::Intent deleted = testing::paidIntent("intent_del", user_);
  // The status is set to expired to show that the refusal rests on the storage status alone.
  deleted.set_status(std::string(kIntentExpired));
  deleted.set_storage_status(std::string(kStorageDeleted));
  putIntent(deleted);
  v1::Intent terminating = testing::paidIntent("intent_term", user_);
  terminating.set_storage_status("terminating");
  putIntent(terminating);
  struct Case {
    const char* id;
    const char* error;
  };
  const Case cases[] = {
      {"intent_none", "intent not found"},
      {"intent_del", "intent already deleted: intent is not in a valid state for this operation"},
      {"intent_term",
       "intent already terminating: intent is not in a valid state for this operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = DeleteIntentForGovernance(k(), ctx(), c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // A refused intent must not reach the purge queue, not even the id that has no record.
    EXPECT_FALSE(IntentPurgePending(k(), ctx(), c.id));
  }
  // Checked once after the loop: the context is shared, so an event from any of the three cases
  // would show up here.
  EXPECT_TRUE(eventTypes().empty());
}

TEST_F(GovernanceDeleteTest, UnfinishedIntentIsCancelledAtTheVoluntaryRate) {
  // Two miners hold one receipt each, so the fee of 200 is split 100 and 100 and the remaining 800
  // of the escrow goes back to the user.
  unfinalized("intent_u", 1000, {1, 1});
  const math::Int userBefore = balance(user_);
  ASSERT_TRUE(DeleteIntentForGovernance(k(), ctx(), "intent_u"));
  auto got = k().GetIntent(ctx(), "intent_u");
  EXPECT_EQ(got->status(), kIntentTerminated);
  EXPECT_EQ(got->storage_status(), kStorageDeleted);
  EXPECT_EQ(got->access_reason(), "governance_delete");
  EXPECT_EQ(got->terminated_at_unix(), ctx().blockTimeUnix());
  EXPECT_EQ(got->paid_fee(), "200");  // 2000 bps
  EXPECT_EQ(got->locked_fee(), "0");
  EXPECT_EQ(balance(miners_[0]) + balance(miners_[1]), math::Int(200));
  EXPECT_EQ(balance(user_), userBefore + math::Int(800));
  EXPECT_TRUE(IntentPurgePending(k(), ctx(), "intent_u"));
  // ElementsAre also fixes the order: the purge event comes before the deletion event.
  EXPECT_THAT(eventTypes(),
              ElementsAre("korvel.storage.purge_queued", "korvel.storage.governance_delete"));
  auto ev = events("korvel.storage.governance_delete");
  EXPECT_EQ(attrs(ev[0]), (std::vector<std::pair<std::string, std::string>>{
                              {"intent_id", "intent_u"}, {"user", user_}}));
}

TEST_F(GovernanceDeleteTest, PaidDealForfeitsInsteadOfRefunding) {
  v1::Intent paid = testing::paidIntent("intent_p", user_);
  paid.set_locked_fee("500");
  putIntent(paid);
  const math::Int userBefore = balance(user_);
  // Drops the calls recorded during setup, so the exact match below sees just those of the
  // deletion.
  rs_.calls.clear();
  ASSERT_TRUE(DeleteIntentForGovernance(k(), ctx(), "intent_p"));
  // The forfeit has to be the sole recorded call; a refund through payOutInt would appear in this
  // list and fail the match.
  EXPECT_THAT(rs_.calls, ElementsAre("forfeitDeferredMinerFee(intent_p)"));
  EXPECT_EQ(balance(user_), userBefore);
  auto got = k().GetIntent(ctx(), "intent_p");
  EXPECT_EQ(got->status(), kIntentTerminated);
  // The 500 set above is cleared from the record although none of it went to the user.
  EXPECT_EQ(got->locked_fee(), "0");
  EXPECT_TRUE(IntentPurgePending(k(), ctx(), "intent_p"));
}

TEST_F(GovernanceDeleteTest, AFailedForfeitLeavesTheIntentAlone) {
  putIntent(testing::paidIntent("intent_p", user_));
  // Makes the fake service refuse the forfeit, which must stop the deletion before it queues or
  // stores anything.
  rs_.script["forfeitDeferredMinerFee"] = [](const chain::Context&) -> Result<void> {
    return fail(Error("solvency mismatch"));
  };
  auto r = DeleteIntentForGovernance(k(), ctx(), "intent_p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "solvency mismatch");
  EXPECT_EQ(k().GetIntent(ctx(), "intent_p")->status(), kIntentFinalized);
  EXPECT_FALSE(IntentPurgePending(k(), ctx(), "intent_p"));
}

}  // namespace
}  // namespace korvel::storage
