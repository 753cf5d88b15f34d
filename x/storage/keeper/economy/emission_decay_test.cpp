/*
 * Checks the yearly budgets and the per-block ceilings against a real keeper store. The fixture's
 * refresh helper books a year at the current block time, and tests move time, parameters or raw
 * store entries to reach the other branches. Parameters passed straight to refresh set the
 * interval and horizon, but the ramp start is read from the stored parameters, so tests of the
 * anchor must store them first.
 */
#include "x/storage/keeper/economy/emission_decay.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/endian.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

const math::Int kKvl = math::Int(1'000'000'000'000'000'000);

// Amounts in the smallest unit, all divisible by 4, so the expected quarters are exact.
v1::RewardPools genesisPools() {
  v1::RewardPools p;
  p.set_storage_pool_remaining((kKvl * 3'000'000'000).toString());
  p.set_validator_pool_remaining((kKvl * 750'000'000).toString());
  p.set_foundation_pool_remaining((kKvl * 500'000'000).toString());
  p.set_retrieval_pool_remaining((kKvl * 500'000'000).toString());
  return p;
}

class EmissionDecayTest : public testing::EconomyTest {
 protected:
  Result<EmissionYear> refresh(const v1::Params& p, const v1::RewardPools& pools) {
    return refreshEmissionYearState(k(), ctx(), p, pools);
  }
  int64_t now() { return ctx().blockTimeUnix(); }
};

TEST(EmissionPerBlock, SpreadsTheBudgetAndCapsIt) {
  v1::Params p = DefaultParams();
  // 750,000,000 KVL * 5 s / 31,536,000 s is about 118.91 KVL, rounded down in the smallest unit.
  EXPECT_EQ(emissionPerBlock(kKvl * 750'000'000, p),
            *math::Int::fromString("118911719939117199391"));
  // 3 * 5 is far below the interval, so the division gives 0.
  EXPECT_EQ(emissionPerBlock(3, p), 0);
  EXPECT_EQ(emissionPerBlock(0, p), 0);
  // Caps: 1000 KVL per 5 s, scaled to the target block time.
  const math::Int huge = kKvl * 1'000'000'000'000;
  // The cap is 1000 * target / 5, hence 400 for 2 seconds and 1200 for 6; a target of 0 falls back
  // to 5 seconds. The budget would give far more than the cap in each case.
  for (auto [target, cap] : {std::pair<uint64_t, int64_t>{2, 400}, {6, 1200}, {0, 1000}}) {
    p.set_target_block_time_seconds(target);
    EXPECT_EQ(emissionPerBlock(huge, p), kKvl * cap) << target;
  }
  // An interval below 1 counts as a year of seconds.
  p.set_target_block_time_seconds(5);
  p.set_emission_decay_interval_seconds(0);
  EXPECT_EQ(emissionPerBlock(kKvl * 750'000'000, p),
            *math::Int::fromString("118911719939117199391"));
}

TEST_F(EmissionDecayTest, YearZeroBooksAQuarterOfEachPool) {
  auto year = refresh(DefaultParams(), genesisPools());
  ASSERT_TRUE(year);
  EXPECT_EQ(year->yearIndex, 0u);
  EXPECT_EQ(year->budgets.storage, kKvl * 750'000'000);
  EXPECT_EQ(year->budgets.validator, kKvl * 187'500'000);
  EXPECT_EQ(year->budgets.foundation, kKvl * 125'000'000);
  EXPECT_EQ(year->budgets.retrieval, kKvl * 125'000'000);
  // No ramp start is set, so the anchor is armed at the block time.
  EXPECT_EQ(EmissionDecayAnchor(k(), ctx()), now());
  // The same year keeps its budgets however the pools shrink.
  auto again = refresh(DefaultParams(), v1::RewardPools{});
  // The pools passed this time are empty, so equal budgets can only come from the stored state.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->budgets, year->budgets);
}

TEST_F(EmissionDecayTest, ANewYearBooksFromThePoolsThen) {
  v1::Params p = DefaultParams();
  p.set_emission_decay_interval_seconds(100);
  ASSERT_TRUE(refresh(p, genesisPools()));
  // 250 / 100 gives year 2. Year 1 is skipped without being booked, and 40 / 4 gives the 10
  // expected below.
  advanceTo(now() + 250);
  v1::RewardPools smaller;
  smaller.set_storage_pool_remaining("40");
  auto year = refresh(p, smaller);
  ASSERT_TRUE(year);
  EXPECT_EQ(year->yearIndex, 2u);
  EXPECT_EQ(year->budgets.storage, 10);
  EXPECT_EQ(year->budgets.validator, 0);
}

TEST_F(EmissionDecayTest, TheHorizonDecidesTheTerminalYear) {
  v1::Params p = DefaultParams();
  // With a horizon of 1, year 0 is already terminal, so the whole pool is booked instead of a
  // quarter.
  p.set_emission_decay_horizon_years(1);
  auto terminal = refresh(p, genesisPools());
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->budgets.storage, kKvl * 3'000'000'000);
  EXPECT_TRUE(emissionTerminalYear(k(), ctx(), p));
  // 0 - 1 wraps to the largest unsigned value, which the year index does not reach.
  p.set_emission_decay_horizon_years(0);
  EXPECT_FALSE(emissionTerminalYear(k(), ctx(), p));
  p.set_emission_decay_horizon_years(20);
  EXPECT_FALSE(emissionTerminalYear(k(), ctx(), p));
}

TEST_F(EmissionDecayTest, TheAnchorFollowsTheRampStartParameterEvenInTheFuture) {
  // Stored through the keeper because arming reads the ramp start from there, not from the
  // parameters handed to refresh.
  setParamsWith([&](v1::Params& p) { p.set_emission_ramp_start_unix(now() + 1000); });
  v1::Params p = *k().GetParams(ctx());
  p.set_emission_decay_interval_seconds(10);
  auto year = refresh(p, genesisPools());
  ASSERT_TRUE(year);
  EXPECT_EQ(EmissionDecayAnchor(k(), ctx()), now() + 1000);
  // The block lies 1000 seconds before the anchor, and the year stays at 0 instead of turning into
  // a huge unsigned number.
  EXPECT_EQ(year->yearIndex, 0u);
}

TEST_F(EmissionDecayTest, AnAnchorAtTheFarEndOfTimeCountsItsYearsExactly) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  setParamsWith([&](v1::Params& p) { p.set_emission_ramp_start_unix(kMin); });
  v1::Params p = *k().GetParams(ctx());
  p.set_emission_decay_horizon_years(0);  // never terminal: a quarter whatever the year
  auto year = refresh(p, genesisPools());
  ASSERT_TRUE(year);
  EXPECT_EQ(EmissionDecayAnchor(k(), ctx()), kMin);
  // The distance from the lowest int64 is now + 2^63, which signed arithmetic cannot hold, so the
  // expected value is computed unsigned.
  EXPECT_EQ(year->yearIndex, (static_cast<uint64_t>(now()) + (uint64_t{1} << 63)) / 31'536'000);
  EXPECT_EQ(year->budgets.storage, kKvl * 750'000'000);
}

TEST_F(EmissionDecayTest, AMalformedAnchorCountsAsUnarmed) {
  // Three bytes are not the 8 of a stored time, so the reader reports 0 and arming replaces the
  // entry.
  kv().set(singletonKey(kEmissionDecayAnchorKey), Bytes{1, 2, 3});
  EXPECT_EQ(EmissionDecayAnchor(k(), ctx()), 0);
  EXPECT_FALSE(emissionTerminalYear(k(), ctx(), DefaultParams()));
  EXPECT_EQ(armEmissionDecayAnchor(k(), ctx()), now());
}

TEST_F(EmissionDecayTest, WithTheDecayOffTheCeilingsAreZeroAndNothingIsWritten) {
  v1::Params p = DefaultParams();
  p.set_emission_decay_enabled(false);
  auto c = emissionCeilings(k(), ctx(), p, genesisPools());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, EmissionAmounts{});
  EXPECT_FALSE(kv().has(singletonKey(kEmissionDecayAnchorKey)));
  EXPECT_FALSE(kv().has(singletonKey(kEmissionYearStateKey)));
}

TEST_F(EmissionDecayTest, AnUndecodableYearStateIsTheError) {
  // The decode failure must come through refresh to the ceilings with its prefix intact, rather
  // than be taken for a missing year and booked over.
  kv().set(singletonKey(kEmissionYearStateKey), Bytes{0xff});
  auto c = emissionCeilings(k(), ctx(), DefaultParams(), genesisPools());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("decay: unmarshal year state: ")) << c.error().text();
}

TEST_F(EmissionDecayTest, AnImportedStateOfTheCurrentYearIsUsedAsItIs) {
  // Arming puts this block in year 0, which matches the imported index. Had the genesis pools been
  // booked instead, the storage ceiling would be about 118.91 KVL, not 0.
  ASSERT_TRUE(setEmissionYearState(k(), ctx(), 0, {5'000'000, 0, 0, 0}));
  auto c = emissionCeilings(k(), ctx(), DefaultParams(), genesisPools());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->storage, 0);  // floor(5e6 * 5 / 31536000)
  EXPECT_EQ(c->validator, 0);
}

}  // namespace
}  // namespace korvel::storage
