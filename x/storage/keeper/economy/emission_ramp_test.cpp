/*
 * Pins down the release rates by planting daily capacity samples or miners in the store and
 * comparing the resulting tiers, factors and per-block rewards with hand-computed numbers. The
 * fixture's helpers work on both sides of the recorder: some feed it miners, others write or read
 * the sample rows directly, so window tests need not step through thirty days of blocks. The later
 * tests combine the capacity tier with the time rate and push the parameters to their limits.
 * Rates are in basis points, so a ceiling of 10,000 makes the expected reward equal to the rate.
 */
#include "x/storage/keeper/economy/emission_ramp.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/endian.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {
namespace {

using testing::bech;

constexpr int64_t kDay = 86'400;

class EmissionRampTest : public testing::EconomyTest {
 protected:
  uint64_t today() { return dayNumber(ctx().blockTimeUnix()); }
  // Writes the sample as the eight big-endian bytes that sampleOf reads back, bypassing the
  // once-a-day rule so that a test can fill past days.
  void sample(uint64_t day, uint64_t bytes) { kv().set(networkCapacityDayKey(day), be64(bytes)); }
  // A failed ASSERT_TRUE leaves this helper but not the test that called it, so the checks after
  // record() still run.
  void record() {
    auto r = RecordNetworkCapacityDay(k(), ctx());
    ASSERT_TRUE(r) << r.error().text();
  }
  std::optional<uint64_t> sampleOf(uint64_t day) {
    auto raw = kv().get(networkCapacityDayKey(day));
    if (!raw || raw->size() != 8) return std::nullopt;
    return loadBE64(raw->data());
  }
  // The address is fixed, so a second call replaces the miner instead of adding one: 5000 and then
  // 9000 gives a total of 9000, not 14000. The stake is large so that the capacity cap does not
  // cut the bytes.
  void storing(uint64_t bytes) {
    v1::Miner m = testing::activeMiner(bech(0x61));
    m.set_stored_bytes(bytes);
    m.set_stake("1000000000000000000000000");
    putMiner(m);
  }
};

// Below the full size the tier is 1 + floor(4 × min / full), with 0 kept for an empty network. For
// 499 of 1000 that is 1 + floor(1.996) = 2, and 500 gives 3. A full size of 0 yields tier 0 rather
// than a division by zero.
TEST(CapacityTier, FifthsOfTheFullSize) {
  const uint64_t f = 1000;
  const std::pair<uint64_t, uint32_t> table[] = {{0, 0},    {1, 1},           {249, 1}, {250, 2},
                                                 {499, 2},  {500, 3},         {750, 4}, {999, 4},
                                                 {1000, 5}, {~uint64_t{0}, 5}};
  for (auto [m, tier] : table) EXPECT_EQ(capacityTier(m, f), tier) << m;
  EXPECT_EQ(capacityTier(5, 0), 0u);
}

TEST_F(EmissionRampTest, TheFirstBlockOfADayTakesTheSampleOnce) {
  storing(5000);
  record();
  EXPECT_EQ(sampleOf(today()), 5000u);
  storing(9000);
  record();
  EXPECT_EQ(sampleOf(today()), 5000u);
  // Ten seconds past the next UTC midnight, which makes this the first block of a new day.
  advanceTo(static_cast<int64_t>(today() + 1) * kDay + 10);
  record();
  EXPECT_EQ(sampleOf(today()), 9000u);
}

TEST_F(EmissionRampTest, WithTheRampOffNothingIsRecorded) {
  setParamsWith([](v1::Params& p) { p.set_emission_ramp_enabled(false); });
  record();
  EXPECT_TRUE(keysUnder(kNetworkCapacityDayPrefix).empty());
}

TEST_F(EmissionRampTest, SamplesOlderThanTheWindowGoWhenANewOneIsWritten) {
  setParamsWith([](v1::Params& p) { p.set_emission_window_days(3); });
  for (uint64_t d = 1; d <= 5; ++d) sample(today() - d, d);
  kv().set(Bytes{kNetworkCapacityDayPrefix, 0x00}, Bytes{0x01});  // not a day key: stays
  record();
  std::vector<std::string> want = {hexEncode(Bytes{kNetworkCapacityDayPrefix, 0x00})};
  // The window is inclusive at its old end: with 3 days, today and the three days before it stay,
  // while the samples 4 and 5 days back are removed.
  for (uint64_t d = today() - 3; d <= today(); ++d)
    want.push_back(hexEncode(networkCapacityDayKey(d)));
  EXPECT_EQ(keysUnder(kNetworkCapacityDayPrefix), want);
}

TEST_F(EmissionRampTest, TheWindowMinimumOverTheSamplesThatExist) {
  EXPECT_EQ(NetworkCapacityWindowMin(k(), ctx()), 0u);
  sample(today(), 700);
  sample(today() - 2, 300);
  // Thirty days back still counts under the default window, so this 200 is the minimum. The 1
  // planted a day earlier would win if the bound were off by one.
  sample(today() - 30, 200);
  sample(today() - 31, 1);                                    // outside the window
  kv().set(networkCapacityDayKey(today() - 1), Bytes{0x01});  // malformed: ignored
  EXPECT_EQ(NetworkCapacityWindowMin(k(), ctx()), 200u);
}

TEST_F(EmissionRampTest, TheRunningTotalIsRebuiltFromTheMinersOnlyWhenMissing) {
  storing(1234);
  kv().remove(singletonKey(kNetworkStoredWeightKey));
  const v1::Params p = *k().GetParams(ctx());
  EXPECT_EQ(networkStoredBytes(k(), ctx(), p), 1234u);
  EXPECT_EQ(k().aggregate(ctx(), kNetworkStoredWeightKey), 1234u);
  k().setAggregate(ctx(), kNetworkStoredWeightKey, 7);
  EXPECT_EQ(networkStoredBytes(k(), ctx(), p), 7u);
}

TEST_F(EmissionRampTest, TheRebuiltTotalSaturatesInsteadOfWrapping) {
  // The two miners add up to 2^64 + 4, which would wrap to 4 in 64 bits and make a huge network
  // look almost empty.
  for (auto [fill, bytes] : {std::pair<uint8_t, uint64_t>{0x61, ~uint64_t{0} - 5}, {0x62, 10}}) {
    v1::Miner m = testing::activeMiner(bech(fill));
    m.set_stored_bytes(bytes);
    m.set_stake("100000000000000000000000000000");  // 1e11 KVL: a cap of 1e20 bytes
    putMiner(m);
  }
  kv().remove(singletonKey(kNetworkStoredWeightKey));
  EXPECT_EQ(networkStoredBytes(k(), ctx(), *k().GetParams(ctx())), ~uint64_t{0});
}

TEST_F(EmissionRampTest, TheWorkedExampleOneHundredDaysIn) {
  const int64_t start = ctx().blockTimeUnix() - 100 * kDay;
  setParamsWith([&](v1::Params& p) { p.set_emission_ramp_start_unix(start); });
  const v1::Params p = *k().GetParams(ctx());
  // 3e16 of 1e17 is 1 + floor(1.2) = tier 2, or 4000 basis points. The time rate after 100 days is
  // 4962, so capacity is the smaller rate and decides.
  sample(today(), 30'000'000'000'000'000);  // tier 2 of 1e17
  EXPECT_EQ(capacityTierBps(k(), ctx(), p), 4000u);
  EXPECT_EQ(emissionFactorBps(k(), ctx(), ctx().blockTimeUnix(), p), 4000u);
  EXPECT_EQ(EffectiveStorageRewardPerBlock(k(), ctx(), p, 10'000), 4000);
  EXPECT_EQ(EffectiveRetrievalRewardPerBlock(k(), ctx(), p, 10'000), 4000);
  // With a full network the time rate decides: 2000 + floor(8,640,000 × 8000 / 23,328,000).
  sample(today(), 200'000'000'000'000'000);
  EXPECT_EQ(emissionFactorBps(k(), ctx(), ctx().blockTimeUnix(), p), 4962u);
}

// Subtracting the lowest int64 from a current block time does not fit in an int64, so the elapsed
// time has to be worked out without that plain subtraction.
TEST_F(EmissionRampTest, ARampStartAtEitherEndOfTimeNeedsNoWrap) {
  sample(today(), 200'000'000'000'000'000);  // a full network: the time rate decides
  const std::pair<int64_t, uint32_t> table[] = {
      {std::numeric_limits<int64_t>::min(), 10'000},  // the ramp is long over
      {std::numeric_limits<int64_t>::max(), 2000},    // not begun: the floor
  };
  for (auto [start, factor] : table) {
    v1::Params p = DefaultParams();
    p.set_emission_ramp_start_unix(start);
    EXPECT_EQ(emissionFactorBps(k(), ctx(), ctx().blockTimeUnix(), p), factor) << start;
  }
}

TEST_F(EmissionRampTest, WithoutSamplesStorageRunsAtTheFloorAndRetrievalNotAtAll) {
  const v1::Params p = *k().GetParams(ctx());
  EXPECT_EQ(EffectiveStorageRewardPerBlock(k(), ctx(), p, 10'000), 2000);
  // The floor applies to storage alone: an empty window is tier 0, which leaves retrieval with
  // nothing while storage keeps 2000 of 10,000.
  EXPECT_EQ(EffectiveRetrievalRewardPerBlock(k(), ctx(), p, 10'000), 0);
  // The ramp start was armed at this block, once.
  EXPECT_EQ(EmissionRampStartUnix(k(), ctx()), ctx().blockTimeUnix());
}

TEST_F(EmissionRampTest, ParameterEdges) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(v1::Params&);
    int64_t storage;
    int64_t retrieval;
  };
  const Case cases[] = {
      {"ramp off", [](v1::Params& p) { p.set_emission_ramp_enabled(false); }, 10'000, 10'000},
      {"full bytes 0", [](v1::Params& p) { p.set_emission_full_bytes(0); }, 2000, 0},
      {"floor above 10000", [](v1::Params& p) { p.set_emission_floor_bps(20'000); }, 10'000, 0},
      {"ramp seconds 0, no sample", [](v1::Params& p) { p.set_emission_ramp_seconds(0); }, 2000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Params p = DefaultParams();
    c.set(p);
    EXPECT_EQ(EffectiveStorageRewardPerBlock(k(), ctx(), p, 10'000), c.storage);
    EXPECT_EQ(EffectiveRetrievalRewardPerBlock(k(), ctx(), p, 10'000), c.retrieval);
  }
}

}  // namespace
}  // namespace korvel::storage
