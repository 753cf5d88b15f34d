/*
 * Follows mining rewards from credit to payout: credits collect in one bucket per day, a bucket
 * vests in equal daily steps, and a claim pays what has vested but was not yet released. The tests
 * move the block clock in whole days from the first credit's day and check the view, the balances,
 * the events and the prune index. The last test ties credits and claims to the liability counter,
 * which follows them only after it has been built.
 */
#include "x/storage/keeper/economy/vesting.h"

#include <string>

#include <gtest/gtest.h>

#include "util/hex.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/keeper/economy/emission_ramp.h"
#include "x/storage/keeper/economy/vesting_buckets.h"
#include "x/storage/keeper/economy/vesting_liability.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace vesting_test {

using testing::account;
using testing::bech;

constexpr int64_t kDay = 86'400;

class VestingTest : public testing::EconomyTest {
 protected:
  VestingTest() {
    fundStorage(1'000'000);
    putMiner(testing::activeMiner(miner_));
    // Read before any test moves the clock, so it stays the day of the first credit and the base
    // for onDay.
    day_ = dayNumber(ctx().blockTimeUnix());
  }
  void credit(int64_t wei) {
    auto r = accrueMiningReward(k(), ctx(), miner_, wei);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Opens a block on the day `days` after the first credit's day.
  void onDay(uint64_t days) { advanceTo(static_cast<int64_t>((day_ + days) * kDay) + 100); }
  void vestingDays(uint32_t days) {
    setParamsWith([&](v1::Params& p) { p.set_mining_reward_vesting_days(days); });
  }
  std::string claimable() {
    // A failed view is recorded as a test failure and yields an empty text, so the caller's
    // comparison fails as well instead of reading a missing value.
    auto v = MiningRewardsView(k(), ctx(), miner_);
    EXPECT_TRUE(v) << v.error().text();
    return v ? v->claimable() : "";
  }
  Result<v1::MsgClaimMiningRewardsResponse> claim() {
    v1::MsgClaimMiningRewards m;
    m.set_signer(miner_);
    return ClaimMiningRewards(k(), ctx(), m);
  }
  std::vector<std::string> pruneKeys() { return keysUnder(kVestingPrunePrefix); }

  const std::string miner_ = bech(0x61);
  uint64_t day_ = 0;
};

TEST(VestedForBucket, ABucketDatedAfterTodayVestsNothing) {
  v1::MiningRewardBucket bucket;
  bucket.set_day(10);
  bucket.set_total("600");
  // With 60 vesting days the bucket of day 10 is fully vested on day 70, with 0 on day 10 itself.
  // On day 9 neither setting may release anything.
  for (uint32_t days : {60u, 0u}) {
    EXPECT_EQ(vestedForBucket(bucket, 9, days), 0) << days;
    EXPECT_EQ(vestedForBucket(bucket, 10 + days, days), 600) << days;
  }
}

TEST_F(VestingTest, ABucketVestsOneSixtiethPerDay) {
  credit(600);
  // 600 over 60 days is 10 a day: day 59 gives 590, day 60 the full 600, and day 75 still 600
  // because vesting stops at the total.
  const std::pair<uint64_t, std::string> table[] = {{0, "0"},    {1, "10"},   {30, "300"},
                                                    {59, "590"}, {60, "600"}, {75, "600"}};
  for (const auto& [days, want] : table) {
    SCOPED_TRACE(days);
    // Day 0 keeps the fixture's clock, since onDay(0) would set it to 100 seconds after midnight,
    // possibly earlier than the current block time.
    if (days > 0) onDay(days);
    EXPECT_EQ(claimable(), want);
  }
}

TEST_F(VestingTest, WithZeroVestingDaysABucketIsClaimableOnItsOwnDay) {
  vestingDays(0);
  credit(600);
  EXPECT_EQ(claimable(), "600");
}

TEST_F(VestingTest, CreditsOfOneDayShareABucketAndMidnightOpensTheNext) {
  credit(100);
  credit(23);
  advanceTo(static_cast<int64_t>((day_ + 1) * kDay));  // just after midnight UTC
  credit(5);
  auto v = MiningRewardsView(k(), ctx(), miner_);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->buckets_size(), 2);
  EXPECT_EQ(v->buckets(0).day(), day_);
  EXPECT_EQ(v->buckets(0).total(), "123");
  EXPECT_EQ(v->buckets(0).released(), "0");
  EXPECT_EQ(v->buckets(1).total(), "5");
  EXPECT_EQ(v->total_earned(), "128");
  // The second bucket is 0 days old and adds nothing, so the whole amount comes from the first
  // bucket's single day.
  EXPECT_EQ(v->claimable(), "2");  // floor(123 / 60)
}

TEST_F(VestingTest, AClaimPaysWhatVestedAndASecondClaimThatDayPaysNothing) {
  credit(600);
  // Half of the 60 days have passed, so 600 * 30 / 60 = 300 is due.
  onDay(30);
  const math::Int before = balance(account(0x61));
  auto first = claim();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->claimed(), "300");
  EXPECT_EQ(first->claimable(), "0");
  EXPECT_EQ(first->miner_address(), miner_);
  EXPECT_EQ(balance(account(0x61)) - before, 300);
  // Vested and released are now both 300. A claim with nothing to pay still succeeds and emits its
  // event with a zero amount.
  auto second = claim();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->claimed(), "0");
  auto e = events("korvel.storage.mining_claim");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].attributes,
            (std::vector<chain::Attribute>{
                {"miner", miner_}, {"claimed_wei", "300"}, {"claimable_wei", "0"}}));
  EXPECT_EQ(attr(e[1], "claimed_wei"), "0");
  auto v = MiningRewardsView(k(), ctx(), miner_);
  EXPECT_EQ(v->total_released(), "300");
}

TEST_F(VestingTest, ASmallBucketReleasesInThirdsAndIsFiledForPruningOnce) {
  vestingDays(3);
  // 21 over 3 days releases 7 per claim, so released reaches the total on day 3 and the bucket
  // becomes settled there, not earlier.
  credit(21);
  for (uint64_t d = 1; d <= 3; ++d) {
    onDay(d);
    auto r = claim();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->claimed(), "7");
    EXPECT_EQ(pruneKeys().size(), d == 3 ? 1u : 0u);
  }
  const auto keys = pruneKeys();
  // This claim finds the bucket already paid out and must leave its prune entry as it was. The due
  // day is 3 vesting days plus 7 more after the bucket's day, not counted from the day of the
  // claim.
  onDay(4);
  ASSERT_TRUE(claim());
  EXPECT_EQ(pruneKeys(), keys);
  EXPECT_EQ(keys[0], hexEncode(VestingPruneKey(static_cast<int64_t>(day_) + 3 + 7, miner_, day_)));
}

TEST_F(VestingTest, ClaimRefusals) {
  v1::MsgClaimMiningRewards m;
  auto empty = ClaimMiningRewards(k(), ctx(), m);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "signer is required: invalid request");
  m.set_signer("nope");
  auto bad = ClaimMiningRewards(k(), ctx(), m);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid signer: ")) << bad.error().text();
  EXPECT_TRUE(bad.error().is(ErrInvalidRequest));
  // Buckets without a miner record: refused, nothing paid.
  ASSERT_TRUE(accrueMiningReward(k(), ctx(), bech(0x62), 600));
  // By day 60 the 600 has vested in full, so the missing miner record is the one thing that holds
  // the payment back.
  onDay(60);
  m.set_signer(bech(0x62));
  auto missing = ClaimMiningRewards(k(), ctx(), m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "miner not found");
  EXPECT_TRUE(missing.error().is(ErrMinerNotFound));
  EXPECT_EQ(balance(account(0x62)), 0);
}

TEST_F(VestingTest, TheQueryAnswersForAnyAddressButNotAnEmptyOne) {
  v1::QueryMiningRewardsRequest req;
  auto empty = QueryMiningRewards(k(), ctx(), req);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "miner_address is required: invalid request");
  // An address without buckets is a valid question: the answer carries zero totals rather than a
  // not-found error.
  req.set_miner_address(bech(0x99));
  auto none = QueryMiningRewards(k(), ctx(), req);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rewards().buckets_size(), 0);
  EXPECT_EQ(none->rewards().total_earned(), "0");
  EXPECT_EQ(none->rewards().claimable(), "0");
  EXPECT_EQ(none->rewards().miner_address(), bech(0x99));
}

TEST_F(VestingTest, AZeroBucketVestsNothingAndIsNeverSettledByAClaim) {
  v1::MiningRewardBucket b;
  b.set_day(day_);
  b.set_total("0");
  b.set_released("0");
  kv().set(MiningRewardBucketKey(miner_, day_), encodeRecord(b));
  // Long after vesting there is still nothing to release, and a claim files a bucket when its own
  // release settles it. A bucket with total 0 thus gets its prune entry from the counter's rebuild
  // instead, which treats empty as settled.
  onDay(90);
  auto r = claim();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->claimed(), "0");
  EXPECT_TRUE(pruneKeys().empty());
}

TEST_F(VestingTest, AnUndecodableBucketIsSkippedByTheViewButFailsACreditOnItsDay) {
  kv().set(MiningRewardBucketKey(miner_, day_ - 1), Bytes{0xff, 0xff});
  credit(60);
  onDay(1);
  // One day of the readable bucket gives 60 / 60 = 1; the unreadable one of the day before adds
  // nothing and does not make the view fail.
  EXPECT_EQ(claimable(), "1");
  // A credit must add to the bucket already stored for its day, so unreadable bytes there are an
  // error; starting afresh would wipe out what the record held.
  kv().set(MiningRewardBucketKey(miner_, day_ + 1), Bytes{0xff, 0xff});
  EXPECT_FALSE(accrueMiningReward(k(), ctx(), miner_, 5));
}

TEST_F(VestingTest, CreditsAndClaimsMoveTheLiabilityOnceItIsBuilt) {
  credit(600);
  EXPECT_FALSE(kv().has(singletonKey(kVestingLiabilityKey)));  // not built: not kept
  auto built = EnsureVestingLiability(k(), ctx());
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, 600);
  // Joins the same day's bucket, making its total 660, and raises the built counter by 60.
  credit(60);
  EXPECT_EQ(GetVestingLiability(k(), ctx()), 660);
  onDay(30);
  // Half of the 660 has vested, so the claim releases 330 and lowers the counter by the same
  // amount.
  ASSERT_TRUE(claim());
  EXPECT_EQ(GetVestingLiability(k(), ctx()), 660 - 330);
}

}  // namespace
}  // namespace korvel::storage
