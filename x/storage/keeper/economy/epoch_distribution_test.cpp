/*
 * Runs an epoch's distribution from weighing to seal against the fixture's store, then checks
 * payments, events and leftover records. A typical test puts miners, writes a budget and calls
 * runEpochDistribution, which starts a distribution if none is stored and does one block's share
 * of it. The stored state carries the work between calls through pass 1 (weigh miners into rows),
 * pass 2 (pay the rows) and pass 3 (judge retrieval). The single budget record is shared with the
 * pay pass, so rewriting it midway changes what can be paid.
 */
#include "x/storage/keeper/economy/epoch_distribution.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/economy/vesting.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace {

using testing::weighedMiner;

class EpochDistributionTest : public testing::EconomyTest {
 protected:
  // Turns the bootstrap bonus off so that shares follow from stored bytes and quality alone; the
  // bonus test switches it on again.
  EpochDistributionTest() {
    setParamsWith([](v1::Params& p) { p.set_boot_reward_bps(0); });
  }
  void budget(std::string_view epoch, int64_t amount) {
    ASSERT_TRUE(SetEpochMiningBudget(k(), ctx(), epoch, Amount(amount)));
  }
  // Does one block's share of at most 500 units, so callers must check done. An error is recorded
  // as a test failure and yields a default progress.
  EpochDistributionProgress run(std::string_view epoch) {
    auto r = runEpochDistribution(k(), ctx(), epoch);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(EpochDistributionProgress{});
  }
  // The state exists only between the start and the seal, so calling this after a finished run
  // fails the test.
  v1::EpochDistribution state() {
    auto s = getEpochDistribution(k(), ctx());
    EXPECT_TRUE(s && s->found);
    return s ? s->state : v1::EpochDistribution{};
  }
};

TEST(EpochIds, NextIdAndIndex) {
  EXPECT_EQ(nextEpochIDFor("epoch_9"), "epoch_10");
  // An id with no number, with other characters before it or with index 0 comes back unchanged.
  EXPECT_EQ(nextEpochIDFor("epoch_"), "epoch_");
  EXPECT_EQ(nextEpochIDFor("epoch_x1"), "epoch_x1");
  EXPECT_EQ(nextEpochIDFor("epoch_0"), "epoch_0");
}

TEST_F(EpochDistributionTest, ThreeEqualMinersShareTenWeiAndTheLastTakesTheRemainder) {
  // Inserted out of address order, to show that payment follows the store's keys and not arrival.
  for (uint8_t f : {0x33, 0x11, 0x22}) putMiner(weighedMiner(testing::bech(f)));
  // 10 / 3 gives 3 wei each; the last row takes what is left, 10 - 3 - 3 = 4, so the payout equals
  // the budget.
  budget("epoch_4", 10);
  clearEvents();
  const EpochDistributionProgress p = run("epoch_4");
  ASSERT_TRUE(p.done);
  EXPECT_EQ(p.distributed, math::Int(10));

  std::vector<std::pair<std::string, std::string>> paid;
  for (const auto& e : events("korvel.storage.mining_reward")) {
    paid.emplace_back(attr(e, "miner"), attr(e, "amount_wei"));
    EXPECT_EQ(attr(e, "epoch_id"), "epoch_4");
  }
  // In miner-key order, which is the address order.
  std::vector<std::string> order = {testing::bech(0x11), testing::bech(0x22), testing::bech(0x33)};
  // Encoded addresses need not sort like the bytes they come from, so the expected order is
  // computed from the strings.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(paid, (std::vector<std::pair<std::string, std::string>>{
                      {order[0], "3"}, {order[1], "3"}, {order[2], "4"}}));
  auto sealed = events("korvel.storage.epoch_distribution");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].attributes, (std::vector<chain::Attribute>{{"epoch_id", "epoch_4"},
                                                                 {"budget_wei", "10"},
                                                                 {"distributed_wei", "10"},
                                                                 {"miners", "3"}}));
  EXPECT_EQ(miner(order[2]).storage_rewards(), "4");
  auto rewards = MiningRewardsView(k(), ctx(), order[2]);
  ASSERT_TRUE(rewards);
  EXPECT_EQ(rewards->total_earned(), "4");
  // State and rows are gone; the budget record now names the next epoch and holds nothing.
  EXPECT_FALSE(kv().has(singletonKey(kEpochDistributionKey)));
  EXPECT_TRUE(keysUnder(kEpochWeightPrefix).empty());
  const EpochMiningBudget left = GetEpochMiningBudget(k(), ctx());
  EXPECT_EQ(left.epochId, "epoch_5");
  EXPECT_EQ(left.remaining.value(), 0);
}

// Checks the whole weight formula through the reward event. With proof, availability and retrieval
// weights of 6000, 2500 and 1500, plain scores 10000, 0 and 0, which gives 5000 + 6000 = 11000;
// without retrieval, 10000 × 6000 / 8500 = 7058 gives 12058. The composites of listed are 8500 and
// 10000, hence 13500 and 15000.
TEST_F(EpochDistributionTest, QualityAndTheBootstrapBonusWeighTheShares) {
  setParamsWith([](v1::Params& p) {
    p.set_boot_reward_bps(5000);
    p.set_boot_sunset_bytes(4'000'000);
  });
  // Both store 1e6 bytes and may fill 1e12 more, so each has 1e6 bootstrap bytes; only the
  // second has a live provider record (availability 10000).
  const std::string plain = testing::bech(0x11), listed = testing::bech(0x22);
  for (const auto& address : {plain, listed}) {
    v1::Miner m = weighedMiner(address);
    // Without a usable endpoint or a reachable peer, bootstrapBytes gives 0 and there would be no
    // bonus to check.
    m.set_endpoint("https://miner.example.org");
    putMiner(m);
  }
  v1::StorageProviderRecord provider;
  provider.set_miner_address(listed);
  provider.set_expires_at_unix(ctx().blockTimeUnix() + 1000);
  ASSERT_TRUE(k().SetProvider(ctx(), provider));
  k().setAggregate(ctx(), kNetworkStoredWeightKey, 2'000'000);  // boot rate 2500
  // The two weights add up to 31,264,500,000, which is 100,000 times this budget, so both shares
  // divide without a remainder.
  budget("epoch_1", 312'645);
  clearEvents();
  ASSERT_TRUE(run("epoch_1").done);

  // plain:  1e6 × 11000 + 1e6 × 12058 × 2500 / 10000 = 14,014,500,000
  // listed: 1e6 × 13500 + 1e6 × 15000 × 2500 / 10000 = 17,250,000,000
  std::map<std::string, std::vector<chain::Attribute>> paid;
  for (const auto& e : events("korvel.storage.mining_reward")) {
    paid[attr(e, "miner")] = e.attributes;
  }
  const auto row = [](const std::string& miner, const char* amount, const char* bootWeight,
                      const char* weight) {
    return std::vector<chain::Attribute>{{"epoch_id", "epoch_1"},
                                         {"miner", miner},
                                         {"amount_wei", amount},
                                         {"stored_bytes", "1000000"},
                                         {"effective_bytes", "1000000"},
                                         {"boot_bytes", "1000000"},
                                         {"boot_weight_bytes", bootWeight},
                                         {"boot_bps", "2500"},
                                         {"capacity_cap_bytes", "1000000000000"},
                                         {"capacity_cap_enabled", "true"},
                                         {"capacity_cap_applied", "false"},
                                         {"weight", weight}};
  };
  EXPECT_EQ(paid, (std::map<std::string, std::vector<chain::Attribute>>{
                      {plain, row(plain, "140145", "3014500000", "14014500000")},
                      {listed, row(listed, "172500", "3750000000", "17250000000")}}));
}

// Each case edits a fit miner and asks epochWeightForMiner directly; no row means no share. The
// proof rule has a grace period: with no success yet, 5 assigned challenges still pass and 6 do
// not.
TEST_F(EpochDistributionTest, OnlyFitMinersAreWeighed) {
  struct Case {
    const char* name;
    void (*edit)(v1::Miner&);
    bool weighed;
  };
  const Case cases[] = {
      {"active and proven", [](v1::Miner&) {}, true},
      {"degraded", [](v1::Miner& m) { m.set_status(std::string(kMinerDegraded)); }, false},
      {"one consecutive failure", [](v1::Miner& m) { m.set_consecutive_failures(1); }, false},
      {"nothing stored", [](v1::Miner& m) { m.set_stored_bytes(0); }, false},
      {"no proof after 6 challenges",
       [](v1::Miner& m) {
         m.set_proof_success(0);
         m.set_challenges_assigned(6);
       },
       false},
      {"no proof yet after 5 challenges",
       [](v1::Miner& m) {
         m.set_proof_success(0);
         m.set_challenges_assigned(5);
       },
       true},
      {"no stake behind its bytes", [](v1::Miner& m) { m.set_stake("0"); }, false},
  };
  auto params = k().GetParams(ctx());
  ASSERT_TRUE(params);
  for (const auto& c : cases) {
    v1::Miner m = weighedMiner(testing::bech(0x44));
    c.edit(m);
    auto row = epochWeightForMiner(k(), ctx(), 0, testing::kGenesisTime, m, *params);
    EXPECT_EQ(row.has_value(), c.weighed) << c.name;
  }
}

TEST_F(EpochDistributionTest, AZeroBudgetOnlyJudgesAndReportsNothingPaid) {
  putMiner(weighedMiner(testing::bech(0x11)));
  clearEvents();
  ASSERT_TRUE(startEpochDistribution(k(), ctx(), "epoch_2"));
  // With nothing to share out, the start skips weighing and paying and goes straight to pass 3.
  EXPECT_EQ(state().pass(), 3);
  const EpochDistributionProgress p = run("epoch_2");
  ASSERT_TRUE(p.done);
  EXPECT_TRUE(events("korvel.storage.mining_reward").empty());
  auto sealed = events("korvel.storage.epoch_distribution");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(attr(sealed[0], "budget_wei"), "0");
  EXPECT_EQ(attr(sealed[0], "distributed_wei"), "0");
  EXPECT_EQ(attr(sealed[0], "miners"), "0");
  // The judging opened the miner's first retrieval window at the closing epoch.
  EXPECT_EQ(miner(testing::bech(0x11)).retrieval_judge_epoch(), 2u);
}

TEST_F(EpochDistributionTest, AShareAboveWhatTheBudgetStillHoldsFailsThePayPass) {
  putMiner(weighedMiner(testing::bech(0x11)));
  budget("epoch_1", 10);
  ASSERT_TRUE(startEpochDistribution(k(), ctx(), "epoch_1"));
  budget("epoch_2", 4);  // the re-keyed record lost some of what was reserved
  // One call weighs the sole miner and goes on to pay it. Its share is the whole 10 fixed at the
  // start, so the run fails instead of paying out the 4 that remain.
  auto r = runEpochDistribution(k(), ctx(), "epoch_1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "epoch distribution epoch_1: payout 10 exceeds reserved budget 4");
}

TEST_F(EpochDistributionTest, AStaleBudgetGoesBackToTheStoragePool) {
  putMiner(weighedMiner(testing::bech(0x11)));
  // The budget names epoch_2 while epoch_6 is closing, so none of it is paid to the miner,
  // although that miner is fit.
  budget("epoch_2", 70);
  ASSERT_TRUE(run("epoch_6").done);
  EXPECT_EQ(pools().storage_pool_remaining(), "70");
  EXPECT_TRUE(events("korvel.storage.mining_reward").empty());
}

TEST_F(EpochDistributionTest, WhatNoOneEarnsGoesBackAtTheSeal) {
  v1::Miner idle = weighedMiner(testing::bech(0x11));
  // A degraded miner gets no weight row, so no one can be paid and the 25 wei are still unspent at
  // the seal.
  idle.set_status(std::string(kMinerDegraded));
  putMiner(idle);
  budget("epoch_3", 25);
  ASSERT_TRUE(run("epoch_3").done);
  EXPECT_EQ(pools().storage_pool_remaining(), "25");
  EXPECT_EQ(GetEpochMiningBudget(k(), ctx()).remaining.value(), 0);
}

TEST_F(EpochDistributionTest, AThousandTwoHundredMinersSpanBlocksAtFiveHundredUnits) {
  // Zero-padded numbers make the key order equal to the counting order.
  for (int i = 0; i < 1200; ++i) putMiner(weighedMiner(fmt::format("kvminer{:04d}", i)));
  budget("epoch_1", 1200);
  // Pass 1 takes 500, 500, then 200 miners, pass 2 starts in that third block.
  for (int block = 0; block < 2; ++block) {
    ASSERT_FALSE(run("epoch_1").done);
    EXPECT_EQ(state().pass(), 1);
    EXPECT_EQ(state().weighted(), uint64_t(500 * (block + 1)));
  }
  // The third block has 300 units left after weighing and spends them on paying. A row is deleted
  // once paid, so 1200 - 300 = 900 remain.
  ASSERT_FALSE(run("epoch_1").done);
  EXPECT_EQ(state().pass(), 2);
  EXPECT_EQ(state().miners(), 300u);
  const auto rows = keysUnder(kEpochWeightPrefix);
  ASSERT_EQ(rows.size(), 900u);
  EXPECT_EQ(rows.front(), "5a000000000000012c");  // row 300 is the first left to pay
  // Counts the blocks that ended unfinished; the one that reports done is added afterwards. The
  // limit of 20 keeps a stalled distribution from looping forever.
  int blocks = 3;
  while (!run("epoch_1").done) ASSERT_LT(++blocks, 20);
  // 1200 weighed + 1200 paid + 1200 judged = 3600 units: 8 blocks.
  EXPECT_EQ(blocks + 1, 8);
  EXPECT_EQ(events("korvel.storage.mining_reward").size(), 1200u);
}

TEST_F(EpochDistributionTest, AStateOfAnotherEpochIsLoggedAndDiscarded) {
  putMiner(weighedMiner(testing::bech(0x11)));
  budget("epoch_5", 9);
  ASSERT_TRUE(startEpochDistribution(k(), ctx(), "epoch_5"));
  // Gives the discard a weight row to clear; a row left behind could be mistaken for one of
  // epoch_6.
  ASSERT_TRUE(setEpochWeight(k(), ctx(), 7, v1::EpochWeight{}));
  ASSERT_TRUE(run("epoch_6").done);
  auto lines = logs("epoch close: stale cursor");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "cursor_epoch"), "epoch_5");
  EXPECT_EQ(field(lines[0], "open_epoch"), "epoch_6");
  EXPECT_TRUE(keysUnder(kEpochWeightPrefix).empty());
  auto sealed = events("korvel.storage.epoch_distribution");
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(attr(sealed.back(), "epoch_id"), "epoch_6");
}

TEST_F(EpochDistributionTest, AMinerGoneBeforePayingIsStillPaidIntoVesting) {
  putMiner(weighedMiner(testing::bech(0x11)));
  budget("epoch_1", 5);
  ASSERT_TRUE(startEpochDistribution(k(), ctx(), "epoch_1"));
  // One unit weighs the only miner and the same call moves on to pass 2, so its row exists before
  // the miner is removed.
  ASSERT_TRUE(advanceEpochDistribution(k(), ctx(), 1));  // weighs the one miner
  ASSERT_EQ(state().pass(), 2);
  // Removes the record straight from the store. Payment works from the weight row, so the 5 wei
  // still reach vesting under this address.
  kv().remove(minerKey(testing::bech(0x11)));
  while (true) {
    auto p = advanceEpochDistribution(k(), ctx(), 1);
    ASSERT_TRUE(p) << p.error().text();
    if (p->done) break;
  }
  auto rewards = MiningRewardsView(k(), ctx(), testing::bech(0x11));
  ASSERT_TRUE(rewards);
  EXPECT_EQ(rewards->total_earned(), "5");
}

// Goes through the answers from the weakest to the strongest: the fixed first id, the open epoch,
// then the epoch after the one being distributed. Booking under epoch_3 during its own
// distribution would mix new money into a budget already being paid out.
TEST_F(EpochDistributionTest, TheReleaseBooksUnderTheNextEpochWhileADistributionRuns) {
  EXPECT_EQ(reservationEpochID(k(), ctx()), "epoch_1");
  v1::Epoch open;
  open.set_epoch_id("epoch_3");
  open.set_index(3);
  open.set_started_at_unix(1);
  ASSERT_TRUE(SetEpochState(k(), ctx(), open));
  EXPECT_EQ(reservationEpochID(k(), ctx()), "epoch_3");
  ASSERT_TRUE(startEpochDistribution(k(), ctx(), "epoch_3"));
  EXPECT_EQ(reservationEpochID(k(), ctx()), "epoch_4");
}

}  // namespace
}  // namespace korvel::storage
