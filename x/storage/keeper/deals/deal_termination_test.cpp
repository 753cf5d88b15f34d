/*
 * Checks what ending a deal does to money and stored state by calling TerminateDeal on the
 * fixture's keeper, then reading back the intent, the balances, the events and the calls that rs_
 * recorded. An unfinished upload, a paid deal and an already expired intent each take their own
 * path through the handler, and all three must end in the state that expectTerminated describes.
 * The last two tests cover refusals and a refund that fails. Setup can emit events and make calls
 * too, so a test clears them before terminate where its assertions would otherwise count them.
 */
#include "x/storage/keeper/deals/deal_termination.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/deals/deal_end_fixture.h"
#include "x/storage/keeper/deals/purge_queue.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace deal_termination_test {

using ::testing::ElementsAre;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The second at which the deals here are ended. Paid deals are set up to run until kNow + 500, so
// their termination is early.
constexpr int64_t kNow = testing::kGenesisTime + 5;

class TerminationTest : public testing::DealEndTest {
 protected:
  // The balance checks subtract kTerminateFee from the owner's balance, so they hold only with
  // this fee setup in place.
  TerminationTest() { useSmallDealFees(); }

  // An empty signer stands for the owner, user_. A test that wants a foreign signer must therefore
  // name one, and an empty signer cannot be sent through this helper.
  Result<v1::MsgTerminateDealResponse> terminate(const std::string& id,
                                                 const std::string& signer = "") {
    v1::MsgTerminateDeal msg;
    msg.set_signer(signer.empty() ? user_ : signer);
    msg.set_intent_id(id);
    msg.set_reason("no longer needed");
    return TerminateDeal(k(), ctx(), msg);
  }
  // The module's own events, in order (the bank's transfers left out).
  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type.starts_with("korvel.storage.")) out.push_back(e.type);
    }
    return out;
  }
  // Loads the intent from the store again rather than trusting the response, so it fails if the
  // handler answered correctly but did not save. The locked fee must be "0" whichever path was
  // taken, since nothing may stay reserved for an ended deal.
  void expectTerminated(const std::string& id) {
    const v1::Intent got = k().GetIntent(ctx(), id).value();
    EXPECT_EQ(got.status(), kIntentTerminated);
    EXPECT_EQ(got.storage_status(), kStorageDeleted);
    EXPECT_EQ(got.access_reason(), kReasonOwnerDeleted);
    EXPECT_EQ(got.terminated_at_unix(), kNow);
    EXPECT_EQ(got.locked_fee(), "0");
    EXPECT_TRUE(IntentPurgePending(k(), ctx(), id));
  }
};

// The split, traced: 2000 bps of 1000 is 200, shared by 3, 2 and 1 receipts out of 6. Rounding
// down gives 100, 66 and 33, which leaves 1 over; the third miner gets it and ends with 34, so the
// shares add up to exactly 200.
TEST_F(TerminationTest, APendingIntentIsCancelledAtTheVoluntaryRate) {
  v1::Intent pending = unfinalized("intent_u", 1000, {3, 2, 1});
  pending.set_status(std::string(kIntentPending));
  putIntent(pending);
  const math::Int before = balance(user_);
  rs_.calls.clear();
  (void)ctx().events().take();

  auto r = terminate("intent_u");
  ASSERT_TRUE(r) << r.error().text();
  // 2000 bps of 1000 goes to the holders by receipt count; the rest comes back.
  EXPECT_EQ(r->refunded_fee(), "800");
  // The owner pays the service fee for the request itself, apart from the cancellation fee, which
  // is taken out of the locked 1000.
  EXPECT_EQ(balance(user_), before - kTerminateFee + 800);
  EXPECT_EQ(balance(miners_[0]), math::Int(100));
  EXPECT_EQ(balance(miners_[1]), math::Int(66));
  EXPECT_EQ(balance(miners_[2]), math::Int(34));
  expectTerminated("intent_u");
  const v1::Intent got = k().GetIntent(ctx(), "intent_u").value();
  EXPECT_EQ(got.paid_fee(), "200");
  EXPECT_EQ(got.refunded_fee(), "800");
  // Cancelling must also give back the capacity the miners had reserved for the upload, not just
  // the money.
  for (const auto& m : miners_) EXPECT_EQ(miner(m).reserved_bytes(), 0u) << m;

  // The order is part of the expectation: the fee is charged first, each of the three holders has
  // a release, and the intent is queued for purging before the closing event reports the result.
  EXPECT_THAT(eventTypes(),
              ElementsAre("korvel.storage.service_fee", "korvel.storage.release",
                          "korvel.storage.release", "korvel.storage.release",
                          "korvel.storage.purge_queued", "korvel.storage.terminate_deal"));
  auto done = events("korvel.storage.terminate_deal");
  EXPECT_EQ(attrs(done[0]), (Pairs{{"intent_id", "intent_u"},
                                   {"user", user_},
                                   {"refunded_fee", "800"},
                                   {"cancellation_fee", "200"}}));
  // An unfinished upload is settled from its own locked fee, so the early-termination refund meant
  // for paid deals must not run.
  EXPECT_TRUE(callsNamed("refundEarlyTerminationFee").empty());
}

TEST_F(TerminationTest, APaidDealGetsItsUnreleasedFeeBackLessTheEarlyTerminationFee) {
  v1::Intent deal = paid("intent_p", {2, 1}, kNow + 500);
  auto* tranche = deal.add_release_tranches();
  tranche->set_total("100");
  tranche->set_released("0");
  putIntent(deal);
  // The scripted answer of the refund call: 70 for the owner and 30 kept as the fee, together the
  // 100 that the tranche still had unreleased. The handler has to carry the first into
  // refunded_fee and the second into cancellation_fee.
  rs_.earlyTermination = {math::Int(70), math::Int(30)};
  const math::Int before = balance(user_);
  (void)ctx().events().take();

  auto r = terminate("intent_p");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->intent_id(), "intent_p");
  EXPECT_EQ(r->status(), "terminated");
  EXPECT_EQ(r->storage_status(), "deleted");
  // Termination changes the status and storage status but leaves the access status as it was.
  EXPECT_EQ(r->access_status(), deal.access_status());
  EXPECT_EQ(r->refunded_fee(), "70");
  EXPECT_EQ(r->burned_fee(), "");
  EXPECT_EQ(r->terminated_at_unix(), kNow);
  EXPECT_THAT(callsNamed("refundEarlyTerminationFee"),
              ElementsAre("refundEarlyTerminationFee(intent_p, 1000)"));
  EXPECT_EQ(balance(user_), before - kTerminateFee + 70);
  expectTerminated("intent_p");
  const v1::Intent got = k().GetIntent(ctx(), "intent_p").value();
  EXPECT_EQ(got.refunded_fee(), "70");
  // The unreleased tranche has been settled by the refund, so it must not stay on the intent,
  // where it would still look payable.
  EXPECT_EQ(got.release_tranches_size(), 0);
  auto done = events("korvel.storage.terminate_deal");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(*done[0].find("refunded_fee"), "70");
  EXPECT_EQ(*done[0].find("cancellation_fee"), "30");
}

// An expired intent is neither an open upload nor a live paid deal, yet the owner may still close
// it. The refund is an explicit "0", and neither the refund nor the payout call is made.
TEST_F(TerminationTest, AnEndedIntentOfAnotherStatusIsClosedWithoutMoney) {
  v1::Intent odd = testing::paidIntent("intent_odd", user_);
  odd.set_status(std::string(kIntentExpired));
  odd.set_storage_status(std::string(kStorageExpired));
  putIntent(odd);
  rs_.calls.clear();
  auto r = terminate("intent_odd");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->refunded_fee(), "0");
  EXPECT_TRUE(callsNamed("refundEarlyTerminationFee").empty());
  EXPECT_TRUE(callsNamed("payOutInt").empty());
  expectTerminated("intent_odd");
}

TEST_F(TerminationTest, Refusals) {
  unfinalized("intent_twice", 1000, {1});
  // The first termination must succeed; it brings the intent into the state that the first case
  // below tries to end again.
  ASSERT_TRUE(terminate("intent_twice"));
  v1::Intent settled = testing::paidIntent("intent_settled", user_);
  settled.set_status(std::string(kIntentSettled));
  settled.set_storage_status(std::string(kStorageDeleted));
  putIntent(settled);
  v1::Intent terminating = testing::paidIntent("intent_terminating", user_);
  terminating.set_storage_status("terminating");
  putIntent(terminating);
  paid("intent_other", {1}, kNow + 500);
  (void)ctx().events().take();

  struct Case {
    const char* id;
    std::string signer;
    const char* error;
  };
  // The first two cases reach the same message from different statuses, terminated and settled,
  // both with storage already deleted. The fourth uses a live deal, so that the signer is the only
  // thing wrong with it.
  const Case cases[] = {
      {"intent_twice", "",
       "intent already deleted: intent is not in a valid state for this operation"},
      {"intent_settled", "",
       "intent already deleted: intent is not in a valid state for this operation"},
      {"intent_terminating", "",
       "intent already terminating: intent is not in a valid state for this operation"},
      {"intent_other", testing::bech(0x53), "intent user mismatch: invalid request"},
      {"intent_none", "", "intent not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = terminate(c.id, c.signer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // This looks at the full event list, bank transfers included, so a refusal that had already
  // charged the service fee would show up here.
  EXPECT_TRUE(ctx().events().events().empty());
}

TEST_F(TerminationTest, AFailedRefundLeavesTheErrorAsItIs) {
  paid("intent_short", {1}, kNow + 500);
  // Makes the refund step itself fail, after the request has passed the checks that Refusals
  // covers.
  rs_.script["refundEarlyTerminationFee"] = [](const chain::Context&) -> Result<void> {
    return fail(chain::wrap(ErrSolvencyMismatch, "pending_miner_release 1 cannot settle 5"));
  };
  auto r = terminate("intent_short");
  ASSERT_FALSE(r);
  // The text must match in full: callers see the solvency error with no prefix added by the
  // handler.
  EXPECT_EQ(r.error().text(),
            "pending_miner_release 1 cannot settle 5: storage module solvency mismatch");
  // An intent whose refund failed must not be queued, or its records could be purged while money
  // is still owed.
  EXPECT_FALSE(IntentPurgePending(k(), ctx(), "intent_short"));
}

}  // namespace
}  // namespace korvel::storage
