/*
 * Checks how bookings change the single budget record and the storage pool. Tests seed the record
 * directly or through book, then read back the record, the pool and the emitted events, since a
 * return to the pool is announced only when a booking displaces a positive budget.
 */
#include "x/storage/keeper/economy/mining_budget.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {
namespace {

class MiningBudgetTest : public testing::EconomyTest {
 protected:
  // Fails the test on a booking error and keeps the returned amount in returned_ for the caller to
  // check.
  void book(std::string_view id, int64_t amount) {
    BudgetBooking b = AddEpochMiningBudget(k(), ctx(), id, amount);
    ASSERT_TRUE(b.result) << b.result.error().text();
    returned_ = b.returned;
  }
  math::Int returned_;
};

TEST_F(MiningBudgetTest, BookingsUnderOneEpochAccumulate) {
  book("epoch_3", 3);
  book("epoch_3", 4);
  EXPECT_EQ(GetEpochMiningBudget(k(), ctx()).remaining.value(), 7);
  EXPECT_TRUE(storageEvents().empty());
}

TEST_F(MiningBudgetTest, ABookingUnderAnotherEpochGivesTheOldBudgetBack) {
  v1::RewardPools p;
  p.set_storage_pool_remaining("100");
  setPools(p);
  ASSERT_TRUE(SetEpochMiningBudget(k(), ctx(), "epoch_7", Amount(9)));
  book("epoch_8", 5);
  EXPECT_EQ(returned_, 9);
  // The pool's 100 plus the 9 displaced; the new 5 is not taken from the pool here.
  EXPECT_EQ(pools().storage_pool_remaining(), "109");
  const EpochMiningBudget b = GetEpochMiningBudget(k(), ctx());
  EXPECT_EQ(b.epochId, "epoch_8");
  EXPECT_EQ(b.remaining.value(), 5);
  auto e = events("korvel.storage.epoch_budget_returned");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].attributes,
            (std::vector<chain::Attribute>{{"epoch_id", "epoch_7"}, {"amount_wei", "9"}}));
}

TEST_F(MiningBudgetTest, AnEmptyOldBudgetIsReplacedQuietly) {
  ASSERT_TRUE(SetEpochMiningBudget(k(), ctx(), "epoch_7", Amount(0)));
  book("epoch_8", 5);
  EXPECT_EQ(returned_, 0);
  // An old budget of 0 has nothing to give back, so the pools record is not even created.
  EXPECT_FALSE(kv().has(singletonKey(kRewardPoolsKey)));
  EXPECT_TRUE(storageEvents().empty());
  EXPECT_EQ(GetEpochMiningBudget(k(), ctx()).epochId, "epoch_8");
}

TEST_F(MiningBudgetTest, BookingNothingLeavesTheRecordAlone) {
  ASSERT_TRUE(SetEpochMiningBudget(k(), ctx(), "epoch_7", Amount(9)));
  // Neither 0 nor a negative amount may re-key the record, even though the epoch differs.
  book("epoch_8", 0);
  book("epoch_8", -1);
  EXPECT_EQ(GetEpochMiningBudget(k(), ctx()).epochId, "epoch_7");
  EXPECT_EQ(GetEpochMiningBudget(k(), ctx()).remaining.value(), 9);
}

TEST_F(MiningBudgetTest, AnUndecodableRecordReadsAsNone) {
  // A lone 0xff announces a further varint byte that does not follow, so protobuf decoding fails.
  kv().set(singletonKey(kEpochMiningBudgetKey), Bytes{0xff});
  const EpochMiningBudget b = GetEpochMiningBudget(k(), ctx());
  EXPECT_EQ(b.epochId, "");
  EXPECT_TRUE(b.remaining.isAbsent());
}

TEST_F(MiningBudgetTest, ReturnedBudgetGrowsTheStoragePoolWithoutAnEvent) {
  ASSERT_TRUE(returnUnallocatedBudget(k(), ctx(), 12));
  // A zero amount returns early, so the pool stays at 0 + 12.
  ASSERT_TRUE(returnUnallocatedBudget(k(), ctx(), 0));
  EXPECT_EQ(pools().storage_pool_remaining(), "12");
  EXPECT_TRUE(storageEvents().empty());
}

TEST_F(MiningBudgetTest, TheReservationEpochIsTheOpenOneElseTheFirst) {
  EXPECT_EQ(reservationEpochID(k(), ctx()), "epoch_1");
  v1::Epoch e;
  e.set_epoch_id("epoch_4");
  e.set_index(4);
  e.set_started_at_unix(100);
  ASSERT_TRUE(SetEpochState(k(), ctx(), e));
  EXPECT_EQ(reservationEpochID(k(), ctx()), "epoch_4");
}

}  // namespace
}  // namespace korvel::storage
