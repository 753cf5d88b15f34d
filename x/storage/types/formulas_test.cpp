/*
 * Table-driven checks of the storage formulas, weighted towards the edges: rounding to the next
 * wei, absent and negative amounts, values near the integer limits, and the seconds at which a
 * release window changes. The drain tests share one byte fee and one minimum task fee. The reward
 * and floor tests start from DefaultParams and change a copy when they need a limit switched off.
 */
#include "x/storage/types/formulas.h"

#include <limits>

#include <gtest/gtest.h>

#include "x/storage/types/params.h"

namespace korvel::storage {
namespace formulas_test {

// For amounts such as 51400000000000000000, which do not fit in 64 bits and so cannot be written
// as an integer literal.
math::Int I(std::string_view text) { return math::Int::fromString(text).value(); }
// In wei, where one KVL is 10^18.
math::Int kvl(int64_t n) { return kvlWei(n).value(); }

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

const Amount kDrainPerGiB = kvlWei(1).value() / 5;    // 0.2 KVL
const Amount kDrainMinTask = kvlWei(1).value() / 20;  // 0.05 KVL

// The stake is decimal text in wei, the form toString() gives.
v1::Miner minerWith(std::string_view stake, uint64_t storedBytes = 0) {
  v1::Miner m;
  m.set_stake(std::string(stake));
  m.set_stored_bytes(storedBytes);
  return m;
}

// One byte costs 2 * 10^17 / 2^30 = 186264514.9 wei, charged as 186264515. In the last row 2^64 -
// 1 bytes at 1 wei per GiB come to just under 2^34 and round up to it.
TEST(DrainBytesFee, RoundsUpToTheNextWei) {
  struct {
    uint64_t bytes;
    Amount perGiB;
    math::Int fee;
  } cases[] = {
      {1, kDrainPerGiB, 186'264'515},
      {kGiB, kDrainPerGiB, I("200000000000000000")},
      {kGiB + 1, kDrainPerGiB, I("200000000186264515")},
      {0, kDrainPerGiB, 0},
      {1, Amount(), 0},  // absent
      {1, Amount(0), 0},
      {1, Amount(-5), 0},
      {std::numeric_limits<uint64_t>::max(), Amount(1), math::Int(uint64_t{1} << 34)},
  };
  for (const auto& c : cases) EXPECT_EQ(DrainBytesFee(c.bytes, c.perGiB), c.fee) << c.bytes;
}

// One GiB costs 0.2 KVL, above the 0.05 KVL minimum, while one byte falls far below and is raised
// to it. Sizes of 0 and -1 still cost the minimum. An absent minimum counts as 0, which leaves the
// bare byte fee.
TEST(DrainTaskFee, ByteFeeButAtLeastTheMinimum) {
  struct {
    int64_t bytes;
    Amount minimum;
    math::Int fee;
  } cases[] = {
      {1, kDrainMinTask, kDrainMinTask.value()},
      {int64_t{1} << 30, kDrainMinTask, kDrainPerGiB.value()},
      {0, kDrainMinTask, kDrainMinTask.value()},
      {-1, kDrainMinTask, kDrainMinTask.value()},
      {0, Amount(), 0},
      {1, Amount(), 186'264'515},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DrainTaskFee(c.bytes, kDrainPerGiB, c.minimum), c.fee) << c.bytes;
  }
}

// One byte past a MiB starts a second task and so adds a second minimum. The largest size, 2^64 -
// 1 bytes, is 2^44 started MiB.
TEST(DrainEscrowQuote, ByteFeePlusMinimumPerStartedMiB) {
  struct {
    uint64_t bytes;
    math::Int quote;
  } cases[] = {
      {kGiB, I("51400000000000000000")},  // 0.2 KVL + 1024 × 0.05 KVL
      {1, I("50000000186264515")},
      {kMiB, DrainBytesFee(kMiB, kDrainPerGiB) + kDrainMinTask.value()},
      {kMiB + 1, DrainBytesFee(kMiB + 1, kDrainPerGiB) + kDrainMinTask.value() * 2},
      {0, 0},
      // Near 2^64 the task count must not wrap to a handful.
      {std::numeric_limits<uint64_t>::max(),
       DrainBytesFee(std::numeric_limits<uint64_t>::max(), kDrainPerGiB) +
           kDrainMinTask.value() * (uint64_t{1} << 44)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DrainEscrowQuote(c.bytes, kDrainPerGiB, kDrainMinTask), c.quote) << c.bytes;
  }
  // Two tasks are started, but with both fees absent there is nothing to escrow.
  EXPECT_EQ(DrainEscrowQuote(kMiB + 1, Amount(), Amount()), math::Int(0));
}

TEST(CapacityBytesForStake, WholeKvlTimesBytesPerKvl) {
  struct {
    Amount stake;
    uint64_t perKvl;
    math::Int bytes;
  } cases[] = {
      {kvl(1500), 1'000'000'000, I("1500000000000")},
      {I("1999999999999999999"), 1'000'000'000, 1'000'000'000},
      {I("999000000000000000"), 1'000'000'000, 0},  // 0.999 KVL
      {kvl(1500), 0, 0},
      {Amount(), 1'000'000'000, 0},
      {kvl(-3), 1'000'000'000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapacityBytesForStake(c.stake, c.perKvl), c.bytes)
        << c.stake.value().toString() << " " << c.perKvl;
  }
}

TEST(RewardWeightBytes, StoredBytesCappedByStake) {
  // The expected cap of 1500000000000 bytes for 1500 KVL relies on a default rate of 1000000000
  // bytes per KVL.
  v1::Params params = DefaultParams();
  v1::Miner miner = minerWith(kvl(1500).toString(), 2'000'000'000'000);
  EXPECT_EQ(RewardWeightBytes(miner, params),
            (RewardWeight{I("1500000000000"), I("1500000000000"), true}));

  // In force but not lowering the weight.
  v1::Miner small = minerWith(kvl(1500).toString(), 1'000);
  EXPECT_EQ(RewardWeightBytes(small, params), (RewardWeight{1'000, I("1500000000000"), true}));

  v1::Params off = params;
  // A rate of 0 lifts the cap, so all 2000000000000 stored bytes count; a cap of 0 with capEnabled
  // set, as further down, means the opposite.
  off.set_reward_capacity_bytes_per_kvl(0);
  EXPECT_EQ(RewardWeightBytes(miner, off), (RewardWeight{I("2000000000000"), 0, false}));

  EXPECT_EQ(RewardWeightBytes(minerWith("999999999999999999", 5'000), params),
            (RewardWeight{0, 0, true}));
  EXPECT_EQ(RewardWeightBytes(minerWith("", 5'000), params), (RewardWeight{0, 0, true}));
}

TEST(MinerMeetsServingFloor, StakeAtLeastTheFloor) {
  v1::Params params = DefaultParams();  // floor 900 KVL
  EXPECT_TRUE(MinerMeetsServingFloor(minerWith(kvl(900).toString()), params));
  EXPECT_TRUE(MinerMeetsServingFloor(minerWith(kvl(1000).toString()), params));
  // One wei below the floor already fails.
  EXPECT_FALSE(MinerMeetsServingFloor(minerWith((kvl(900) - 1).toString()), params));
  EXPECT_FALSE(MinerMeetsServingFloor(minerWith(""), params));

  v1::Params noFloor = params;
  // With a floor of 0 the function returns before it looks at the stake, so a miner without one
  // passes too.
  noFloor.set_min_miner_stake("0");
  EXPECT_TRUE(MinerMeetsServingFloor(minerWith(""), noFloor));
  EXPECT_TRUE(MinerMeetsServingFloor(minerWith("0"), noFloor));
}

// DealReleaseWindowIndex reads no other field of the tranche.
v1::DealReleaseTranche tranche(int64_t start, int64_t end) {
  v1::DealReleaseTranche t;
  t.set_start_unix(start);
  t.set_end_unix(end);
  return t;
}

// From 1000 to 4600 is 3600 seconds, or 60 windows of 60, so the last index is 59 and times after
// the end stay there. An end of 4630 adds 30 seconds and with them a 61st window. The kMax rows
// would overflow if the rounding up added window - 1 to the span.
TEST(DealReleaseWindowIndex, BoundarySecondBelongsToTheEarlierWindow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct {
    int64_t start, end, now, window;
    ReleaseWindow want;
  } cases[] = {
      {1000, 4600, 1060, 60, {0, 60, true}},
      {1000, 4600, 1061, 60, {1, 60, true}},
      {1000, 4600, 1001, 60, {0, 60, true}},
      {1000, 4600, 4600, 60, {59, 60, true}},
      {1000, 4600, 9999, 60, {59, 60, true}},
      {1000, 4630, 4630, 60, {60, 61, true}},  // a partial last window counts
      {1000, 1030, 1500, 60, {0, 1, true}},
      {1, kMax, kMax, 10, {(kMax - 2) / 10, (kMax - 1) / 10 + 1, true}},
      {1, kMax, 2, kMax, {0, 1, true}},
      {1000, 4600, 1000, 60, {}},  // now at the start
      {1000, 4600, 999, 60, {}},
      {0, 4600, 2000, 60, {}},     // no start
      {1000, 1000, 2000, 60, {}},  // empty span
      {1000, 4600, 2000, 0, {}},   // no window
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DealReleaseWindowIndex(tranche(c.start, c.end), c.now, c.window), c.want)
        << c.start << " " << c.end << " " << c.now << " " << c.window;
  }
}

// In the last row 100 * (kMax - 1) / kMax truncates to 99, one short of the total, and its product
// needs more than 64 bits. Zero and negative totals release nothing even in the last window.
TEST(DealReleaseTarget, CumulativeWithTheRemainderInTheLastWindow) {
  struct {
    Amount total;
    int64_t index, count;
    math::Int target;
  } cases[] = {
      {100, 0, 3, 33},
      {100, 1, 3, 66},
      {100, 2, 3, 100},
      {100, 7, 3, 100},
      {100, -1, 3, 0},
      {100, 0, 0, 0},
      {Amount(), 0, 3, 0},
      {0, 2, 3, 0},
      {-100, 2, 3, 0},
      {100, 0, 1, 100},
      {100, std::numeric_limits<int64_t>::max() - 2, std::numeric_limits<int64_t>::max(), 99},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DealReleaseTarget(c.total, c.index, c.count), c.target)
        << c.total.value().toString() << " " << c.index << "/" << c.count;
  }
}

}  // namespace
}  // namespace korvel::storage
