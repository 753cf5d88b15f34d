/*
 * Checks the bootstrap rate, the bootstrap bytes and the quality multipliers at their limits. The
 * rate tests set the network's stored weight directly, while the score tests change one miner step
 * by step, so each later check builds on the fields set before it.
 */
#include "x/storage/keeper/economy/mining_quality.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using testing::bech;

class MiningQualityTest : public testing::EconomyTest {
 protected:
  int64_t now() { return ctx().blockTimeUnix(); }
};

TEST_F(MiningQualityTest, TheBootstrapRateFallsToZeroAtTheSunset) {
  v1::Params p = DefaultParams();
  p.set_boot_reward_bps(5000);
  p.set_boot_sunset_bytes(100);
  // One byte short of the sunset still pays 5000 × 1 / 100 = 50; at the sunset and beyond it the
  // rate is 0.
  const std::pair<uint64_t, uint32_t> table[] = {
      {0, 5000}, {50, 2500}, {99, 50}, {100, 0}, {500, 0}};
  for (auto [stored, rate] : table) {
    k().setAggregate(ctx(), kNetworkStoredWeightKey, stored);
    EXPECT_EQ(bootstrapRateBps(k(), ctx(), p), rate) << stored;
  }
  k().setAggregate(ctx(), kNetworkStoredWeightKey, 1);
  // A single stored byte puts the rate just under 5000, and rounding down makes it 4999.
  EXPECT_EQ(bootstrapRateBps(k(), ctx(), DefaultParams()), 4999u);
  p.set_boot_sunset_bytes(0);
  EXPECT_EQ(bootstrapRateBps(k(), ctx(), p), 0u);
}

TEST(BootstrapBytes, TheUnfilledCappedCapacityUpToTheOwnWeight) {
  v1::Params p = DefaultParams();
  p.set_reward_capacity_bytes_per_kvl(800);  // 1 KVL of stake backs 800 bytes
  v1::Miner m;
  m.set_endpoint("https://miner.example.org");
  m.set_capacity_bytes(1000);
  m.set_stake("1000000000000000000");
  // The cap is min(1000, 800) = 800. 300 stored is limited by its own weight, 600 by the 200 left;
  // 0 has no weight to match and 900 is already over the cap.
  const std::pair<uint64_t, int64_t> table[] = {{300, 300}, {600, 200}, {0, 0}, {900, 0}};
  for (auto [stored, want] : table) {
    m.set_stored_bytes(stored);
    EXPECT_EQ(bootstrapBytes(m, p), want) << stored;
  }
  m.set_stored_bytes(300);
  // A loopback address is no usable endpoint, so the free capacity earns nothing.
  m.set_endpoint("http://127.0.0.1:8080");
  EXPECT_EQ(bootstrapBytes(m, p), 0);
  m.set_endpoint("https://miner.example.org");
  // Turns the stake cap off, and with it the bootstrap bytes.
  p.set_reward_capacity_bytes_per_kvl(0);
  EXPECT_EQ(bootstrapBytes(m, p), 0);
}

TEST_F(MiningQualityTest, ScoresAndMultipliers) {
  v1::Miner m = testing::activeMiner(bech(0x61));
  // 3 successes out of 4 proofs give 7500.
  m.set_proof_success(3);
  m.set_proof_failure(1);
  v1::StorageProviderRecord provider;
  provider.set_miner_address(m.miner_address());
  provider.set_expires_at_unix(now());  // expiring exactly now still counts
  ASSERT_TRUE(k().SetProvider(ctx(), provider));
  m.set_retrieval_judged_windows(2);
  // Above the scale on purpose: the score is cut to 10000.
  m.set_retrieval_quality_bps(12'000);
  EXPECT_EQ(qualityScores(k(), ctx(), now(), m), (QualityScores{7500, 10000, 10000}));
  const v1::Params p = DefaultParams();
  // composite = (7500·6000 + 10000·2500 + 10000·1500) / 10000 = 8500
  EXPECT_EQ(qualityMultiplierBps(k(), ctx(), now(), m, p), 5000u + 10000u * 8500 / 10000);
  // bootstrap: (7500·6000 + 10000·2500) / 8500 = 8235
  EXPECT_EQ(bootstrapQualityMultiplierBps(k(), ctx(), now(), m, p), 5000u + 10000u * 8235 / 10000);

  // The suspension wins over the two judged windows, which are still set.
  m.set_retrieval_suspend_until_unix(now() + 1);
  EXPECT_EQ(qualityScores(k(), ctx(), now(), m).retrieval, 0u);
  m.set_retrieval_suspend_until_unix(0);
  // A probe success is looked at only when no window has been judged.
  m.set_retrieval_judged_windows(0);
  m.set_retrieval_probe_success(1);
  EXPECT_EQ(qualityScores(k(), ctx(), now(), m).retrieval, 10000u);
  EXPECT_EQ(qualityScores(k(), ctx(), now() + 1, m).availability, 0u);

  // With no proofs, no provider record and no probes, the scores are 0 and the minimum multiplier
  // is left.
  v1::Miner nothing = testing::activeMiner(bech(0x62));
  EXPECT_EQ(qualityScores(k(), ctx(), now(), nothing), QualityScores{});
  EXPECT_EQ(qualityMultiplierBps(k(), ctx(), now(), nothing, p), 5000u);
}

TEST_F(MiningQualityTest, OddParameterSets) {
  v1::Miner m = testing::activeMiner(bech(0x61));
  m.set_proof_success(1);
  v1::Params p = DefaultParams();
  // A minimum above the maximum leaves no span, so both multipliers stay at 9000 whatever the
  // scores.
  p.set_min_quality_multiplier_bps(9000);
  p.set_max_quality_multiplier_bps(3000);
  EXPECT_EQ(qualityMultiplierBps(k(), ctx(), now(), m, p), 9000u);
  EXPECT_EQ(bootstrapQualityMultiplierBps(k(), ctx(), now(), m, p), 9000u);
  p = DefaultParams();
  p.set_proof_weight_bps(0);
  p.set_availability_weight_bps(0);
  EXPECT_EQ(bootstrapQualityMultiplierBps(k(), ctx(), now(), m, p), 5000u);
}

}  // namespace
}  // namespace korvel::storage
