/*
 * Exercises RenewDeal against the recording payment services of the fixture. A typical test stores
 * a paid deal, renews it, and compares the recorded calls, the user's balance, the stored intent
 * and the emitted events with values worked out from the same fee functions the code uses. The
 * recorder keeps calls in order, so comparing the whole list also shows that nothing else was
 * called. The recorder and the event list are shared with the setup, so tests that compare them in
 * full clear them first.
 */
#include "x/storage/keeper/deals/deal_renewal.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/deals/deal_end_fixture.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/fees.h"

namespace korvel::storage {
namespace deal_renewal_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Must equal the block time of the test context, because a run-out deal is expected to start its
// new term here.
constexpr int64_t kNow = testing::kGenesisTime + 5;
constexpr int64_t kHour = 3600;

// Holds the parameters as read back after the small fees were set, so that expected prices come
// from what the keeper really uses.
class RenewalTest : public testing::DealEndTest {
 protected:
  RenewalTest() : params_(useSmallDealFees()) {}

  // An empty signer stands for the fixture's user, who owns the deals made by paid().
  Result<v1::MsgRenewDealResponse> renew(const std::string& id, int64_t duration,
                                         const std::string& signer = "") {
    v1::MsgRenewDeal msg;
    msg.set_signer(signer.empty() ? user_ : signer);
    msg.set_intent_id(id);
    msg.set_duration(duration);
    return RenewDeal(k(), ctx(), msg);
  }
  // The 1000 has to match the file size of the stored intents, or the expected prices drift from
  // the charged ones.
  math::Int price(int64_t duration) { return RequiredFee(params_, 1000, duration); }
  FeeShares split(const math::Int& amount) {
    return splitFeeShares(amount, params_.foundation_share_bps(), params_.validator_share_bps(),
                          params_.retrieval_share_bps());
  }
  // The calls that booking makes, in order. The amount is what gets split, which for a permanent
  // deal is the term price and not the full price.
  std::vector<std::string> feeCalls(const std::string& id, const math::Int& amount) {
    const FeeShares s = split(amount);
    return {fmt::format("payFeeBeneficiaries({}, {}, {})", s.foundation.toString(),
                        s.validator.toString(), s.retrieval.toString()),
            fmt::format("minerShares({}, {})", id, s.miners.toString())};
  }
  v1::Intent stored(const std::string& id) { return k().GetIntent(ctx(), id).value(); }

  v1::Params params_;
};

TEST_F(RenewalTest, TermRenewalExtendsFromTheLaterOfTheExpiryAndNow) {
  struct Case {
    const char* name;
    int64_t expires;
    int64_t start;
  };
  // The first case adds the hour to an expiry 500 seconds ahead, giving kNow + 4100; the second
  // ignores an expiry 10 seconds past and gives kNow + 3600.
  const Case cases[] = {
      {"expiry still ahead", kNow + 500, kNow + 500},
      {"expiry passed", kNow - 10, kNow},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each needs its own intent.
    const std::string id = "intent_term_" + std::to_string(n++);
    // Six receipts take slots 0 to 5, which all fall in segment 0.
    paid(id, {3, 2, 1}, c.expires);
    const math::Int before = balance(user_);
    // Drops what the setup recorded and emitted, so that the comparisons below see the renewal
    // alone.
    rs_.calls.clear();
    (void)ctx().events().take();

    auto r = renew(id, kHour);
    ASSERT_TRUE(r) << r.error().text();
    const math::Int p = price(kHour);
    EXPECT_EQ(r->intent_id(), id);
    EXPECT_EQ(r->status(), "finalized");
    EXPECT_EQ(r->expires_at_unix(), c.start + kHour);
    EXPECT_EQ(r->locked_fee(), "0");
    EXPECT_EQ(r->paid_amount(), p.toString());

    std::vector<std::string> want = feeCalls(id, p);
    // The streaming window is the added hour, not the whole life of the deal.
    want.push_back(fmt::format("deferMinerFee({}, {}, {}, {})", id, c.start, c.start + kHour,
                               split(p).miners.toString()));
    EXPECT_EQ(rs_.calls, want);
    // The service fee of 7 is charged beside the price.
    EXPECT_EQ(balance(user_), before - p - kRenewFee);

    const v1::Intent got = stored(id);
    EXPECT_EQ(got.expires_at_unix(), c.start + kHour);
    // paid() starts the deal with a paid fee of 1000. With receipts present nothing is returned,
    // so the full price is added.
    EXPECT_EQ(got.paid_fee(), (math::Int(1000) + p).toString());
    EXPECT_EQ(got.refunded_fee(), "0");
    // A term renewal moves the expiry and leaves the policy's original duration alone.
    EXPECT_EQ(got.policy().duration_seconds(), 86'400);
    ASSERT_EQ(got.release_tranches_size(), 1);
    EXPECT_EQ(got.release_tranches(0).start_unix(), c.start);
    EXPECT_TRUE(events("korvel.storage.permanent_reserve").empty());
    auto renewed = events("korvel.storage.renew_deal");
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_EQ(attrs(renewed[0]), (Pairs{{"intent_id", id},
                                        {"user", user_},
                                        {"duration", "3600"},
                                        {"expires_at_unix", std::to_string(c.start + kHour)}}));
  }
}

// Each case begins with a deal whose term has ended, and differs in the reason its access was
// closed: the billing reason goes away, the freeze stays.
TEST_F(RenewalTest, ARunOutDealCountsAsStoredAgain) {
  struct Case {
    const char* reason;
    const char* after;
  };
  const Case cases[] = {{"billing_expired", ""}, {"governance_freeze", "governance_freeze"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string id = "intent_ran_out_" + std::to_string(n++);
    v1::Intent intent = paid(id, {2, 1}, kNow - 50);
    // Takes the bytes off the miners as for an expired deal, so that the renewal has something to
    // add back.
    ASSERT_TRUE(k().adjustIntentStoredBytes(ctx(), id, false));
    intent.set_storage_status(std::string(kStorageExpired));
    intent.set_access_reason(c.reason);
    // The edits above were made to a copy and count only once it is stored.
    putIntent(intent);
    // Read after the bytes were taken off, so the checks below measure what the renewal adds.
    const uint64_t before0 = miner(miners_[0]).stored_bytes();
    const uint64_t before1 = miner(miners_[1]).stored_bytes();

    auto r = renew(id, kHour);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->expires_at_unix(), kNow + kHour);
    const v1::Intent got = stored(id);
    EXPECT_EQ(got.storage_status(), kStorageActive);
    EXPECT_EQ(got.access_reason(), c.after);
    // Two receipts of 250 bytes give the first miner 500 back, and one gives the second 250.
    EXPECT_EQ(miner(miners_[0]).stored_bytes(), before0 + 2 * kShardSize);
    EXPECT_EQ(miner(miners_[1]).stored_bytes(), before1 + kShardSize);
    EXPECT_TRUE(k().intentForRewards(ctx(), id).counts);
  }
}

TEST_F(RenewalTest, DurationZeroMakesTheDealPermanent) {
  const std::string id = "intent_perm";
  paid(id, {3, 2, 1}, kNow + 500);
  const math::Int before = balance(user_);
  rs_.calls.clear();
  (void)ctx().events().take();

  auto r = renew(id, 0);
  ASSERT_TRUE(r) << r.error().text();
  const math::Int p = price(0);
  // The price of the longest term is the part that gets split; the rest of the permanent price is
  // the reserve.
  const math::Int term = price(kPermanentDurationSeconds);
  // Secures the premise of the test: without a positive difference there would be no reserve to
  // look for.
  ASSERT_GT(p, term);
  EXPECT_EQ(r->expires_at_unix(), 0);
  EXPECT_EQ(r->paid_amount(), p.toString());
  EXPECT_EQ(balance(user_), before - p - kRenewFee);

  // The old expiry is still ahead, so both the miners' window and the subsidy begin there.
  const int64_t start = kNow + 500;
  std::vector<std::string> want = feeCalls(id, term);
  want.push_back(fmt::format("deferMinerFee({}, {}, {}, {})", id, start,
                             start + kPermanentDurationSeconds, split(term).miners.toString()));
  // Arming comes last, after the miners' part has been deferred.
  want.push_back(fmt::format("ArmPermanentSubsidy({}, {})", start, id));
  EXPECT_EQ(rs_.calls, want);

  const v1::Intent got = stored(id);
  EXPECT_EQ(got.expires_at_unix(), 0);
  EXPECT_EQ(got.policy().duration_seconds(), 0);
  // The reserve counts as paid too: term + (p - term) = p.
  EXPECT_EQ(got.paid_fee(), (math::Int(1000) + p).toString());
  EXPECT_EQ(k().GetRewardPools(ctx())->permanent_fund_remaining(), (p - term).toString());
  auto reserve = events("korvel.storage.permanent_reserve");
  ASSERT_EQ(reserve.size(), 1u);
  EXPECT_EQ(attrs(reserve[0]), (Pairs{{"intent_id", id}, {"amount_wei", (p - term).toString()}}));
  auto renewed = events("korvel.storage.renew_deal");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(*renewed[0].find("duration"), "0");
  EXPECT_EQ(*renewed[0].find("expires_at_unix"), "0");

  // The deal now has duration 0 and expiry 0, the pair that checkRenewable refuses.
  auto again = renew(id, kHour);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "deal is permanent and has no expiry to renew; use permanent_fund_top_up to add "
            "funds: intent is not in a valid state for this operation");
}

TEST_F(RenewalTest, WithoutReceiptsTheMinersPartGoesBack) {
  const std::string id = "intent_bare";
  // An empty holder list stores the intent without receipts, so there is nobody to share the
  // miners' part with.
  paid(id, {}, kNow + 500);
  const math::Int before = balance(user_);
  rs_.calls.clear();

  auto r = renew(id, kHour);
  ASSERT_TRUE(r) << r.error().text();
  const math::Int p = price(kHour);
  const math::Int miners = split(p).miners;
  // A miners' part of zero would let the balance and refund checks pass without showing a thing.
  ASSERT_TRUE(miners.isPositive());
  std::vector<std::string> want = feeCalls(id, p);
  // The payout to the signer takes the place of deferMinerFee.
  want.push_back(fmt::format("payOutInt({}, {})", user_, miners.toString()));
  EXPECT_EQ(rs_.calls, want);
  EXPECT_EQ(balance(user_), before - p - kRenewFee + miners);
  const v1::Intent got = stored(id);
  EXPECT_EQ(got.refunded_fee(), miners.toString());
  // Paid and refunded fees together still come to 1000 + p.
  EXPECT_EQ(got.paid_fee(), (math::Int(1000) + p - miners).toString());
  EXPECT_EQ(got.release_tranches_size(), 0);
}

TEST_F(RenewalTest, UndeliveredPartsGoToTheFeePool) {
  const std::string id = "intent_pool";
  paid(id, {1}, kNow + 500);
  // Makes the recorder report 4 of the beneficiaries' parts as undeliverable.
  rs_.beneficiaryUnpaid = math::Int(4);
  auto r = renew(id, kHour);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(k().GetRewardPools(ctx())->storage_fee_pool(), "4");
  // The undelivered 4 still counts as paid by the user, although it ended in the pool.
  EXPECT_EQ(stored(id).paid_fee(), (math::Int(1000) + price(kHour)).toString());
}

TEST_F(RenewalTest, Refusals) {
  const std::string poor = testing::bech(0x52);
  // Just enough for the service fee of 7, so that the later renewal fails at the price and not
  // before it.
  ASSERT_TRUE(host_.fund(*chain::accAddressFromBech32(poor), coins(kRenewFee)));
  struct Case {
    const char* name;
    std::function<void(v1::Intent&)> edit;
    int64_t duration;
    std::string signer;
    std::string error;
  };
  // For cases where the fault lies in the message and the intent stays valid.
  const auto keep = [](v1::Intent&) {};
  const Case cases[] = {
      {"another signer", keep, kHour, testing::bech(0x53), "intent user mismatch: invalid request"},
      {"unfinalized",
       [](v1::Intent& i) {
         i.set_status(std::string(kIntentCommitting));
         i.set_storage_status("awaiting_upload");
       },
       kHour, "",
       "cannot renew intent in status committing/awaiting_upload: intent is not in a valid state "
       "for this operation"},
      {"deleted", [](v1::Intent& i) { i.set_storage_status(std::string(kStorageDeleted)); }, kHour,
       "",
       "cannot renew intent in status finalized/deleted: intent is not in a valid state for this "
       "operation"},
      {"terminating", [](v1::Intent& i) { i.set_storage_status("terminating"); }, kHour, "",
       "cannot renew intent in status finalized/terminating: intent is not in a valid state for "
       "this operation"},
      {"permanent without policy",
       [](v1::Intent& i) {
         // No policy and no expiry together read as a permanent deal.
         i.clear_policy();
         i.set_expires_at_unix(0);
       },
       kHour, "",
       "deal is permanent and has no expiry to renew; use permanent_fund_top_up to add funds: "
       "intent is not in a valid state for this operation"},
      {"negative duration", keep, -1, "", "duration must not be negative: invalid request"},
      {"duration beyond the cap", keep, kMaxIntentDurationSeconds + 1, "",
       "duration 3153600001 exceeds the 3153600000 second cap: invalid request"},
      {"expiry overflow",
       [](v1::Intent& i) { i.set_expires_at_unix(std::numeric_limits<int64_t>::max() - 10); },
       kHour, "", "expiry overflows int64: invalid request"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "intent_refused_" + std::to_string(n++);
    // Starts from a deal that could be renewed, so the case's own change is what causes the
    // refusal.
    v1::Intent intent = paid(id, {1}, kNow + 500);
    c.edit(intent);
    putIntent(intent);
    auto r = renew(id, c.duration, c.signer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }

  auto missing = renew("intent_none", kHour);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "intent not found");
  // This intent exists and was left unedited, so the signer is what fails here.
  auto malformed = renew("intent_refused_0", kHour, "korvel1nonsense");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().is(ErrInvalidRequest));
  EXPECT_THAT(malformed.error().text(), HasSubstr("invalid signer: "));

  // Built without paid(), which makes deals of the fixture's user; the poor account has to own
  // this one to get past the owner check.
  v1::Intent owned = testing::paidIntent("intent_poor", poor);
  owned.mutable_policy()->set_duration_seconds(86'400);
  owned.set_expires_at_unix(kNow + 500);
  putIntent(owned);
  auto broke = renew("intent_poor", kHour, poor);
  ASSERT_FALSE(broke);
  EXPECT_TRUE(broke.error().is(ErrInsufficientFunds));
  // The bank's own text is kept inside the wrapped error.
  EXPECT_THAT(broke.error().text(), HasSubstr("spendable balance"));
}

}  // namespace
}  // namespace korvel::storage
