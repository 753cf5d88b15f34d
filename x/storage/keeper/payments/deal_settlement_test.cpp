/*
 * Tests the three endings of a deferred fee and the split between fee and refund. The fixture
 * books 300 for a deal, 200 for a miner on record and 100 for one without, so that each ending
 * also meets a share with no miner behind it. The tests then compare balances, vesting, counters,
 * events and the cleared tranches, and check that inconsistent books or a bad user are refused.
 */
#include "x/storage/keeper/payments/deal_settlement.h"

#include <gtest/gtest.h>

#include "chain/address.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/payments/payments_fixture.h"

namespace korvel::storage {
namespace deal_settlement_test {

using testing::bech;
constexpr int64_t kStart = testing::kGenesisTime;

TEST(EarlyTerminationSplit, TheFeeIsOfThePaidFeeAndNeverMoreThanTheRemainder) {
  struct Case {
    int64_t paid, remainder;
    uint32_t bps;
    int64_t refund, fee;
  };
  // In order: the fee of 100 fits into the remainder, the fee is cut to a remainder of 50, zero
  // bps refunds everything, and with no remainder both parts are 0.
  const Case cases[] = {
      {1000, 300, 1000, 200, 100},
      {1000, 50, 1000, 0, 50},
      {1000, 300, 0, 300, 0},
      {1000, 0, 1000, 0, 0},
  };
  for (const auto& c : cases) {
    const auto split = earlyTerminationSplit(c.paid, c.remainder, c.bps);
    EXPECT_EQ(split.refund, c.refund) << c.paid << "/" << c.remainder << "/" << c.bps;
    EXPECT_EQ(split.fee, c.fee) << c.paid << "/" << c.remainder << "/" << c.bps;
  }
}

class DealSettlementTest : public testing::PaymentsTest {
 protected:
  DealSettlementTest() {
    putMiner(testing::activeMiner(bech(0x11)));
    fundStorage(10'000);
    deal_ = dealWithReceipts("intent_end", {});
    // The address 0x22 gets a share but no miner record, so only the pool counter includes its
    // 100; the first miner's own counter shows 200.
    defer(deal_, kStart, kStart + 600, {{bech(0x11), 200}, {bech(0x22), 100}});
    clearEvents();
  }
  math::Int sink() { return balance(Bytes(20, 0)); }
  v1::Intent deal_;
};

// 1000 bps of the 1000 paid make a fee of 100, and the other 200 of the remainder go back to the
// user.
TEST_F(DealSettlementTest, EarlyTerminationBurnsTheFeeAndRefundsTheUser) {
  deal_.set_paid_fee("1000");
  auto r = refundEarlyTerminationFee(k(), ctx(), deal_, 1000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->refund, 200);
  EXPECT_EQ(r->fee, 100);
  EXPECT_EQ(sink(), 100);
  EXPECT_EQ(balance(testing::account(0x70)), 200);
  EXPECT_EQ(deal_.refunded_fee(), "200");
  EXPECT_EQ(deal_.release_tranches_size(), 0);
  EXPECT_EQ(pools().pending_miner_release(), "0");
  EXPECT_EQ(miner(bech(0x11)).pending_miner_release(), "0");
  auto e = events("korvel.storage.early_termination_refund");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].attributes, (std::vector<chain::Attribute>{{"intent_id", "intent_end"},
                                                            {"user", bech(0x70)},
                                                            {"refunded_wei", "200"},
                                                            {"early_termination_fee_wei", "100"},
                                                            {"remaining_deferred_wei", "300"},
                                                            {"paid_fee_wei", "1000"}}));
  // Nothing remains: a second call does nothing.
  auto again = refundEarlyTerminationFee(k(), ctx(), deal_, 1000);
  ASSERT_TRUE(again);
  // The cleared tranches leave no remainder, so the same arguments now give an empty split.
  EXPECT_EQ(again->refund, 0);
}

// All 300 reach the sink, including the 100 of the address without a miner record.
TEST_F(DealSettlementTest, ForfeitSendsTheWholeRemainderToTheSink) {
  auto r = forfeitDeferredMinerFee(k(), ctx(), deal_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 300);
  EXPECT_EQ(sink(), 300);
  auto e = events("korvel.storage.miner_fee_sunk");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(attr(e[0], "sink"), chain::accAddressToBech32(Bytes(20, 0)));
  EXPECT_EQ(deal_.release_tranches_size(), 0);
}

// The result still counts the orphaned 100, although only 200 are vested.
TEST_F(DealSettlementTest, TheNaturalCloseVestsAndOrphansWhatHasNoMiner) {
  auto r = settleDeferredMinerFeesAtClose(k(), ctx(), deal_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 300);
  EXPECT_EQ(vested(bech(0x11)), 200);
  EXPECT_EQ(pools().storage_fee_pool(), "100");
  EXPECT_EQ(pools().pending_miner_release(), "0");
  EXPECT_EQ(miner(bech(0x11)).pending_miner_release(), "0");
  auto e = events("korvel.storage.miner_fee_settled_at_close");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(attr(e[0], "to_vesting_wei"), "200");
  EXPECT_EQ(attr(e[0], "orphaned_to_fee_pool_wei"), "100");
}

TEST_F(DealSettlementTest, BooksThatDisagreeAreTheSolvencyMismatch) {
  // One below the remainder of 300, so the pool check has to refuse before the sink is paid.
  setPending(299);
  deal_.set_paid_fee("1000");
  auto early = refundEarlyTerminationFee(k(), ctx(), deal_, 1000);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(),
            "pending_miner_release 299 cannot settle 300: storage module solvency mismatch");
  EXPECT_EQ(sink(), 0);

  setPending(300);
  // With the pool covering again, the shares are made to disagree instead. Raising the first from
  // 100 to 150 brings the sum to 350, while the tranche total stays 300.
  deal_.mutable_release_tranches(0)->mutable_shares(0)->set_share("150");
  auto forfeit = forfeitDeferredMinerFee(k(), ctx(), deal_);
  ASSERT_FALSE(forfeit);
  EXPECT_EQ(forfeit.error().text(),
            "tranche shares 350 do not add up to the booked remainder 300: storage module "
            "solvency mismatch");
}

// The pools cover the remainder here, so the address is the only reason to refuse. The tranche
// must survive, leaving the fee still to be settled.
TEST_F(DealSettlementTest, AUserThatIsNoAccountIsRefusedWithNothingMoved) {
  deal_.set_user("not-an-account");
  auto r = refundEarlyTerminationFee(k(), ctx(), deal_, 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("invalid intent user: ")) << r.error().text();
  EXPECT_EQ(sink(), 0);
  EXPECT_EQ(deal_.release_tranches_size(), 1);
}

}  // namespace
}  // namespace korvel::storage
