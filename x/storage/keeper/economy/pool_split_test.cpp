/*
 * Checks the pool split against hand-worked totals, and checks which fields of the pools record
 * count as a booking.
 */
#include "x/storage/keeper/economy/pool_split.h"

#include <gtest/gtest.h>

namespace korvel::storage {
namespace pool_split_test {

const math::Int kKvl = math::Int(1'000'000'000'000'000'000);

TEST(ScalePoolsProRata, WorkedExamples) {
  struct Case {
    math::Int total;
    PoolSplit want;  // storage, validator, foundation, retrieval, airdrop
  };
  const math::Int cap = kKvl * 250'000'000;
  // With 7 wei above the cap, the 12:3:2:2 proportions floor to 4, 1, 0 and 0; the missing 2 wei
  // lift storage to 6. With 19 above the cap everything divides evenly. A total of 100 coins stays
  // below the cap, so the airdrop takes it whole.
  const Case cases[] = {
      {kKvl * 5'000'000'000,
       {kKvl * 3'000'000'000, kKvl * 750'000'000, kKvl * 500'000'000, kKvl * 500'000'000, cap}},
      {cap + 7, {6, 1, 0, 0, cap}},
      {cap + 19, {12, 3, 2, 2, cap}},
      {kKvl * 100, {0, 0, 0, 0, kKvl * 100}},
      {0, {}},
      {-5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total.toString());
    const PoolSplit got = scalePoolsProRata(c.total);
    EXPECT_EQ(got, c.want);
    if (c.total.isPositive()) {
      EXPECT_EQ(got.storage + got.validator + got.foundation + got.retrieval + got.airdrop,
                c.total);
    }
  }
}

TEST(RewardPoolsInstalled, OnlyTheFiveEmissionRemaindersCount) {
  v1::RewardPools p;
  EXPECT_FALSE(rewardPoolsInstalled(p));
  p.set_permanent_fund_remaining("1000");
  p.set_storage_fee_pool("1000");
  // An explicit "0" must count like an unset field, and the two amounts above must not count at
  // all.
  p.set_storage_pool_remaining("0");
  EXPECT_FALSE(rewardPoolsInstalled(p));
  p.set_airdrop_pool_remaining("1");
  EXPECT_TRUE(rewardPoolsInstalled(p));
  v1::RewardPools v;
  v.set_validator_pool_remaining("3");
  EXPECT_TRUE(rewardPoolsInstalled(v));
}

}  // namespace
}  // namespace korvel::storage
