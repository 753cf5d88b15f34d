/*
 * Checks the queue of permanent deals and the payment of their windows through the sweep. The
 * fixture provides one active miner and one permanent deal with a single receipt for it. Most
 * tests set the fund, put a key in the queue, sweep once at a chosen time, and then compare the
 * events, the pool figures and the key left for the next window. Expected amounts are worked out
 * from the stored parameters by windowShare().
 */
#include "x/storage/keeper/payments/permanent_fund.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/hex.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/payments/payments_fixture.h"
#include "x/storage/types/fees.h"

namespace korvel::storage {
namespace {

using testing::bech;
constexpr int64_t kT = testing::kGenesisTime;
// 365 days of 86,400 seconds. Thirty of them give the 946,080,000 seconds that the arming tests
// expect.
constexpr int64_t kYear = 31'536'000;

class PermanentFundTest : public testing::PaymentsTest {
 protected:
  // Clearing the expiry is what makes the deal permanent. The helper returns a copy of the stored
  // deal, so the change has to be stored again before a sweep can see it.
  PermanentFundTest() {
    putMiner(testing::activeMiner(bech(0x11)));
    v1::Intent deal = dealWithReceipts("intent_p", {bech(0x11)});
    deal.set_expires_at_unix(0);
    putIntent(deal);
    deal_ = deal;
  }
  // Sets only the ledger figure and moves no coins, which is enough because a sweep books tranches
  // and pays nothing out.
  void fund(const math::Int& amount) {
    v1::RewardPools p = pools();
    p.set_permanent_fund_remaining(amount.toString());
    setPools(p);
  }
  void sweep(int64_t now) {
    auto r = SweepPermanentSubsidies(k(), ctx(), now);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Repeats the calculation of the payment code for a one-year window. It matches the amounts paid
  // only while the window parameter is also kYear.
  math::Int windowShare() {
    auto params = k().GetParams(ctx());
    const math::Int gross = RequiredFee(*params, deal_.file_size(), kYear);
    return splitFeeShares(gross, params->foundation_share_bps(), params->validator_share_bps(),
                          params->retrieval_share_bps())
        .miners;
  }
  v1::Intent deal_;
};

TEST_F(PermanentFundTest, OnlyAPermanentDealIsArmedThirtyYearsOn) {
  ArmPermanentSubsidy(k(), ctx(), deal_, kT);
  // Differs from the permanent deal in its id and expiry only, so a single key in the queue proves
  // that the expiry kept it out.
  v1::Intent term = deal_;
  term.set_intent_id("intent_term");
  term.set_expires_at_unix(kT + 100);
  ArmPermanentSubsidy(k(), ctx(), term, kT);
  EXPECT_EQ(keysUnder(kPermanentSubsidyPrefix),
            std::vector<std::string>{hexEncode(permanentSubsidyKey(kT + 946'080'000, "intent_p"))});
}

TEST_F(PermanentFundTest, AFullWindowIsBookedAsATrancheAndTheDealFiledOneWindowOn) {
  fund(windowShare() * 5);
  ArmPermanentSubsidy(k(), ctx(), deal_, kT);
  const int64_t due = kT + 946'080'000;
  // Sweeping at exactly the due second shows that a deadline equal to now counts as due. The next
  // window lies a year ahead, so one is paid and four of the five shares remain.
  sweep(due);
  auto paid = events("korvel.storage.permanent_subsidy_paid");
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(attr(paid[0], "window_start_unix"), std::to_string(due));
  EXPECT_EQ(attr(paid[0], "window_end_unix"), std::to_string(due + kYear));
  EXPECT_EQ(attr(paid[0], "paid_wei"), windowShare().toString());
  EXPECT_EQ(attr(paid[0], "shortfall_wei"), "0");
  EXPECT_EQ(amount(pools().permanent_fund_remaining()), windowShare() * 4);
  EXPECT_EQ(amount(pools().pending_miner_release()), windowShare());
  EXPECT_EQ(k().GetIntent(ctx(), "intent_p")->release_tranches_size(), 1);
  EXPECT_EQ(keysUnder(kPermanentSubsidyPrefix),
            std::vector<std::string>{hexEncode(permanentSubsidyKey(due + kYear, "intent_p"))});
}

TEST_F(PermanentFundTest, AShortFundPaysWhatItHoldsAndLogsTheShortfall) {
  fund(7);
  // Writing the key directly bypasses the thirty years that arming would add, so the deal is due
  // at kT.
  kv().set(permanentSubsidyKey(kT, "intent_p"), Bytes{0x01});
  sweep(kT);
  auto e = events("korvel.storage.permanent_subsidy_short");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(attr(e[0], "paid_wei"), "7");
  // The window is still booked with the 7 available; the rest appears only in the event and the
  // log.
  EXPECT_EQ(attr(e[0], "shortfall_wei"), (windowShare() - 7).toString());
  EXPECT_EQ(pools().permanent_fund_remaining(), "0");
  EXPECT_EQ(logs("permanent fund could not cover a subsidy window").size(), 1u);
}

TEST_F(PermanentFundTest, AShareWithoutAnAccountGoesToTheFeePoolAndNoReceiptsPayNothing) {
  const math::Int share = windowShare();
  // Three shares in the fund rule out a lack of money: the mixed deal takes one, and the bare deal
  // leaves the other two although it is due as well.
  fund(share * 3);
  v1::Intent mixed = dealWithReceipts("intent_mixed", {bech(0x11), "not-bech32"});
  mixed.set_expires_at_unix(0);
  putIntent(mixed);
  v1::Intent bare = dealWithReceipts("intent_bare", {});
  bare.set_expires_at_unix(0);
  putIntent(bare);
  for (const char* id : {"intent_mixed", "intent_bare"}) {
    kv().set(permanentSubsidyKey(kT, id), Bytes{0x01});
  }
  sweep(kT);

  // One receipt each: the address that is no account holds the second, larger half.
  const math::Int invalid = share - share / 2;
  EXPECT_EQ(amount(pools().permanent_fund_remaining()), share * 2);
  EXPECT_EQ(amount(pools().storage_fee_pool()), invalid);
  EXPECT_EQ(amount(pools().pending_miner_release()), share / 2);
  auto paid = events("korvel.storage.permanent_subsidy_paid");
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(attr(paid[0], "intent_id"), "intent_mixed");
  auto shortWindows = events("korvel.storage.permanent_subsidy_short");
  ASSERT_EQ(shortWindows.size(), 1u);
  EXPECT_EQ(attr(shortWindows[0], "intent_id"), "intent_bare");
  EXPECT_EQ(attr(shortWindows[0], "paid_wei"), "0");
  EXPECT_EQ(k().GetIntent(ctx(), "intent_bare")->release_tranches_size(), 0);
  // The single entry belongs to the deal without receipts; the mixed deal was paid in full, so its
  // invalid half does not count as a shortfall.
  EXPECT_EQ(logs("permanent fund could not cover a subsidy window").size(), 1u);
}

TEST_F(PermanentFundTest, TwentyDueWindowsPayTwelveAndGiveUpEight) {
  // Enough for a hundred windows, so the stop after twelve comes from the cap and not from an
  // empty fund.
  fund(windowShare() * 100);
  // Nineteen years back gives twenty due windows, because both the one at first and the one at kT
  // count. Twelve are paid, eight are skipped, and first + 20 years is the kT + kYear expected
  // below.
  const int64_t first = kT - 19 * kYear;
  kv().set(permanentSubsidyKey(first, "intent_p"), Bytes{0x01});
  sweep(kT);
  EXPECT_EQ(events("korvel.storage.permanent_subsidy_paid").size(), 12u);
  auto capped = events("korvel.storage.permanent_subsidy_catchup_capped");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].attributes,
            (std::vector<chain::Attribute>{
                {"intent_id", "intent_p"}, {"windows_paid", "12"}, {"windows_skipped", "8"}}));
  EXPECT_EQ(keysUnder(kPermanentSubsidyPrefix),
            std::vector<std::string>{hexEncode(permanentSubsidyKey(kT + kYear, "intent_p"))});
}

TEST_F(PermanentFundTest, AWindowReachingTheTimeLimitPaysOnceAndEndsTheScheduleThere) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  setParamsWith([](v1::Params& p) {
    p.set_boot_reward_bps(0);
    // Added to kT this would pass the int64 limit, so the end of the window must clamp to kMax.
    p.set_permanent_subsidy_window_seconds(kMax - 10);
  });
  fund(math::Int(1'000'000'000'000'000'000));
  kv().set(permanentSubsidyKey(kT, "intent_p"), Bytes{0x01});
  sweep(kT);
  auto windows = events("korvel.storage.permanent_subsidy_paid");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(attr(windows[0], "window_start_unix"), std::to_string(kT));
  EXPECT_EQ(attr(windows[0], "window_end_unix"), std::to_string(kMax));
  // The clamped due time lies past now, so the loop ends after one window and the cap is never
  // reached.
  EXPECT_TRUE(events("korvel.storage.permanent_subsidy_catchup_capped").empty());
  v1::Intent deal = *k().GetIntent(ctx(), "intent_p");
  ASSERT_EQ(deal.release_tranches_size(), 1);
  // The tranche must carry the same clamped end as the event, since both come from the same start
  // and length.
  EXPECT_EQ(deal.release_tranches(0).start_unix(), kT);
  EXPECT_EQ(deal.release_tranches(0).end_unix(), kMax);
  EXPECT_EQ(keysUnder(kPermanentSubsidyPrefix),
            std::vector<std::string>{hexEncode(permanentSubsidyKey(kMax, "intent_p"))});
}

TEST_F(PermanentFundTest, ASwitchedOffSubsidyLeavesTheQueueAlone) {
  setParamsWith([](v1::Params& p) {
    p.set_boot_reward_bps(0);
    p.set_permanent_subsidy_window_seconds(0);
  });
  // Money is available and the deal is due, so only the zero window can explain that nothing
  // happens.
  fund(1000);
  kv().set(permanentSubsidyKey(kT, "intent_p"), Bytes{0x01});
  sweep(kT);
  EXPECT_EQ(keysUnder(kPermanentSubsidyPrefix).size(), 1u);
  EXPECT_TRUE(storageEvents().empty());
}

}  // namespace
}  // namespace korvel::storage
