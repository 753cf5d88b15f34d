/*
 * Exercises the pruning of settled reward buckets and the rebuild of the liability counter against
 * records written straight into the store. Tests place buckets and prune entries by hand, run a
 * sweep or a rebuild, then compare the remaining keys, the counter and the emitted events. Days
 * are counted back from today_, because an entry falls due a fixed 7 days after its bucket's
 * vesting period ends.
 */
#include <string>

#include <gtest/gtest.h>

#include "util/hex.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/keeper/economy/emission_ramp.h"
#include "x/storage/keeper/economy/vesting_buckets.h"
#include "x/storage/keeper/economy/vesting_liability.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace vesting_sweep_test {

using testing::bech;

constexpr int64_t kDay = 86'400;

class VestingSweepTest : public testing::EconomyTest {
 protected:
  // Taken once from the block time at construction, so the due days below hold as long as a test
  // does not advance the clock.
  VestingSweepTest() { today_ = static_cast<int64_t>(dayNumber(ctx().blockTimeUnix())); }

  // Bypasses the crediting code, so neither the liability counter nor the prune index hears of the
  // bucket; a test that needs a prune entry files it itself.
  void putBucket(const std::string& miner, uint64_t day, int64_t total, int64_t released) {
    v1::MiningRewardBucket b;
    b.set_day(day);
    b.set_total(std::to_string(total));
    b.set_released(std::to_string(released));
    kv().set(MiningRewardBucketKey(miner, day), encodeRecord(b));
  }
  bool hasBucket(const std::string& miner, uint64_t day) {
    return kv().has(MiningRewardBucketKey(miner, day));
  }
  Result<int64_t> sweep(uint32_t vestingDays, int64_t limit = 200) {
    return SweepVestingBuckets(k(), ctx(), ctx().blockTimeUnix(), vestingDays, limit);
  }
  // A committed receipt, so the receipt sequence under the bare key 0x21 is live.
  void liveSequence() {
    putIntent(testing::paidIntent("intent_a", bech(0x70)));
    append(testing::receiptOf("intent_a", 0, 0, bech(0x71), "h0", 100));
    ASSERT_TRUE(kv().has(Bytes{kReceiptSequenceKey}));
  }

  int64_t today_ = 0;
  const std::string a_ = bech(0x61);
  const std::string b_ = bech(0x62);
};

TEST_F(VestingSweepTest, ASettledBucketIsPrunedOnItsDueDayNotBefore) {
  // 67 is 60 vesting days plus the 7 days a settled bucket is kept, so this bucket falls due
  // exactly today and the one dated a day later falls due tomorrow.
  const uint64_t day = static_cast<uint64_t>(today_ - 67);
  putBucket(a_, day, 600, 600);
  putBucket(b_, day + 1, 600, 600);
  indexVestingPrune(k(), ctx(), a_, day, 60);      // due today
  indexVestingPrune(k(), ctx(), b_, day + 1, 60);  // due tomorrow
  auto n = sweep(60);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(hasBucket(a_, day));
  EXPECT_TRUE(hasBucket(b_, day + 1));
  EXPECT_EQ(keysUnder(kVestingPrunePrefix).size(), 1u);
  auto e = events("korvel.storage.vesting_bucket_pruned");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].attributes,
            (std::vector<chain::Attribute>{
                {"miner", a_}, {"day", std::to_string(day)}, {"total_wei", "600"}}));
}

TEST_F(VestingSweepTest, EntriesThatNoLongerApplyAreDroppedWithoutCounting) {
  const uint64_t day = static_cast<uint64_t>(today_ - 80);
  indexVestingPrune(k(), ctx(), a_, day, 60);  // bucket gone
  putBucket(b_, day, 600, 300);                // unsettled again
  indexVestingPrune(k(), ctx(), b_, day, 60);
  kv().set(Bytes{kVestingPrunePrefix, 0, 0}, Bytes{0x01});  // too short; sorts first
  // Due day 0 sorts this key ahead of the real entries, and the empty miner makes it malformed
  // too.
  Bytes noMiner = VestingPruneKey(0, "", day);
  kv().set(noMiner, Bytes{0x01});
  auto n = sweep(60, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // The malformed keys did not use up the limit of 1: the first real entry was handled.
  EXPECT_EQ(keysUnder(kVestingPrunePrefix).size(), 1u);
  // Both real entries were due on the same day, today_ - 13. With a limit of 1 the first sweep
  // dropped one of them and this one drops the other; the unsettled bucket itself stays in the
  // store.
  ASSERT_TRUE(sweep(60, 1));
  EXPECT_TRUE(keysUnder(kVestingPrunePrefix).empty());
  EXPECT_TRUE(hasBucket(b_, day));
  EXPECT_TRUE(events("korvel.storage.vesting_bucket_pruned").empty());
}

TEST_F(VestingSweepTest, ALongerVestingPeriodFilesTheEntryAgainAtTheNewDueDay) {
  const uint64_t day = static_cast<uint64_t>(today_ - 67);
  putBucket(a_, day, 600, 600);
  indexVestingPrune(k(), ctx(), a_, day, 60);
  // The entry was filed for 60 days and is due today. Under 90 days the due day becomes today_ -
  // 67 + 90 + 7 = today_ + 30, so the sweep moves the entry instead of pruning the bucket.
  auto n = sweep(90);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(hasBucket(a_, day));
  EXPECT_EQ(keysUnder(kVestingPrunePrefix),
            std::vector<std::string>{hexEncode(VestingPruneKey(today_ + 30, a_, day))});
}

TEST_F(VestingSweepTest, AtMostTheLimitIsHandledOldestDueFirst) {
  // With zero vesting days bucket i is due on today_ - 293 + i, so all 205 are overdue and the due
  // order follows i. The first sweep therefore takes i = 0 to 199 and leaves i = 200 as the
  // oldest.
  for (int i = 0; i < 205; ++i) {
    const uint64_t day = static_cast<uint64_t>(today_ - 300 + i);
    putBucket(a_, day, 1, 1);
    indexVestingPrune(k(), ctx(), a_, day, 0);
  }
  auto n = sweep(0, 0);  // 0 means 200
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 200);
  EXPECT_TRUE(hasBucket(a_, static_cast<uint64_t>(today_ - 300 + 200)));
  EXPECT_FALSE(hasBucket(a_, static_cast<uint64_t>(today_ - 300 + 199)));
  // A negative limit does not stop the sweep either: it handles the 205 - 200 = 5 buckets left
  // over.
  auto rest = sweep(0, -3);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 5);
}

TEST_F(VestingSweepTest, TheRebuildCountsOpenBucketsAndFilesSettledOnesPastTheSequenceKey) {
  liveSequence();
  // Only this bucket adds to the total: 600 - 200 = 400. The next one gives 50 - 50 = 0, and the
  // undecodable record further down is left out of both the sum and the prune index.
  putBucket(a_, 100, 600, 200);
  putBucket(a_, 101, 50, 50);
  putBucket(b_, 100, 0, 0);    // empty: settled
  putBucket(b_, 102, 10, 20);  // over-released counts as nothing owed
  kv().set(MiningRewardBucketKey(b_, 103), Bytes{0xff});
  auto total = EnsureVestingLiability(k(), ctx());
  ASSERT_TRUE(total) << total.error().text();
  EXPECT_EQ(*total, 400);
  EXPECT_EQ(GetVestingLiability(k(), ctx()), 400);
  EXPECT_EQ(toString(*kv().get(singletonKey(kVestingLiabilityKey))), "400");
  // Due days are bucket day + 60 + 7, and keys sort by due day before miner, which is why the
  // bucket of b_ for day 100 comes first. The over-released bucket of day 102 counts as settled
  // and is filed as well.
  EXPECT_EQ(keysUnder(kVestingPrunePrefix),
            (std::vector<std::string>{hexEncode(VestingPruneKey(167, b_, 100)),
                                      hexEncode(VestingPruneKey(168, a_, 101)),
                                      hexEncode(VestingPruneKey(169, b_, 102))}));
  auto e = events("korvel.storage.vesting_liability_built");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].attributes, (std::vector<chain::Attribute>{{"unclaimed_wei", "400"},
                                                            {"settled_buckets_indexed", "3"}}));
  // Built: the next call reads the counter and emits nothing.
  clearEvents();
  ASSERT_TRUE(EnsureVestingLiability(k(), ctx()));
  EXPECT_TRUE(storageEvents().empty());
}

TEST_F(VestingSweepTest, TheCounterNeverGoesBelowZero) {
  // Building over an empty store writes 0 and sets the marker; without the marker both adjustments
  // below would do nothing. The second one would give 5 - 9 = -4, which is stored as 0.
  ASSERT_TRUE(RebuildVestingLiability(k(), ctx()));
  ASSERT_TRUE(adjustVestingLiability(k(), ctx(), 5));
  ASSERT_TRUE(adjustVestingLiability(k(), ctx(), -9));
  EXPECT_EQ(toString(*kv().get(singletonKey(kVestingLiabilityKey))), "0");
  kv().set(singletonKey(kVestingLiabilityKey), asBytes("garbage"));
  EXPECT_EQ(GetVestingLiability(k(), ctx()), 0);
}

TEST_F(VestingSweepTest, UnclaimedVestingPassesOverTheSequenceKey) {
  // The sequence key is the bucket prefix byte standing alone, so a scan of that prefix meets it
  // among the buckets. The sum must stay 70 - 20 = 50 with it present.
  liveSequence();
  putBucket(a_, 5, 70, 20);
  auto total = unclaimedVesting(k(), ctx());
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 50);
}

TEST(BucketKey, Shapes) {
  auto parts = parseBucketKey(MiningRewardBucketKey("korvel1abc", 42));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->miner, "korvel1abc");
  EXPECT_EQ(parts->day, 42u);
  EXPECT_FALSE(parseBucketKey(Bytes{kReceiptSequenceKey}));
  EXPECT_FALSE(parseBucketKey(MiningRewardBucketKey("", 42)));
  Bytes noSeparator = MiningRewardBucketKey("korvel1abc", 42);
  // The day fills the last 8 bytes of the key, so the byte 9 from the end is the separator that
  // closes the miner's address.
  noSeparator[noSeparator.size() - 9] = 'x';
  EXPECT_FALSE(parseBucketKey(noSeparator));
}

}  // namespace
}  // namespace korvel::storage
