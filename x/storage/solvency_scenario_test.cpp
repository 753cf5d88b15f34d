// The solvency audit on the chain test host with the services this build runs: the baseline
// taken at height 500 only, an unbooked wei reported at the next audit (and failing the block
// once the module is told to halt), and the Solvency query over committed state.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/coins.h"
#include "korvel/storage/v1/query.pb.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage::testing {
namespace solvency_scenario_test {

using ::korvel::testing::BlockResult;

// Block times are this plus the height, so they rise even when a test jumps from 501 to 1000.
constexpr int64_t kT0 = kGenesisTime + 10;

// The order counts: the tests compare the whole list with the query's answer, and one reads the
// last entry, unclaimed_vesting, by its index 14.
const std::vector<std::string> kComponents = {
    "storage_pool",        "retrieval_pool",        "validator_pool",     "foundation_pool",
    "airdrop_pool",        "permanent_fund",        "storage_fee_pool",   "slashed_compensation",
    "epoch_mining_budget", "pending_miner_release", "open_intent_escrow", "upload_session",
    "miner_stakes",        "miner_drain_escrow",    "unclaimed_vesting"};

std::vector<chain::Event> solvencyEvents(const std::vector<chain::Event>& events) {
  std::vector<chain::Event> out;
  for (const auto& e : events) {
    if (e.type.starts_with("korvel.storage.solvency_")) out.push_back(e);
  }
  return out;
}

class SolvencyScenario : public StorageHostTest<ModuleServices> {
 protected:
  // Takes the height explicitly, which lets a test jump straight to an audit height. The result is
  // returned unchecked, for blocks that are meant to fail.
  Result<BlockResult> at(int64_t height) {
    return host_.runBlock({}, {.height = height, .timeUnix = kT0 + height});
  }
  // For blocks that must pass: a failed block is recorded as a test failure and gives an empty
  // list.
  std::vector<chain::Event> auditAt(int64_t height) {
    auto b = at(height);
    EXPECT_TRUE(b) << b.error().text();
    return b ? solvencyEvents(b->endEvents) : std::vector<chain::Event>{};
  }
  v1::QuerySolvencyResponse solvency() {
    auto r = host_.query<v1::QuerySolvencyResponse>("/korvel.storage.v1.Query/Solvency",
                                                    v1::QuerySolvencyRequest{});
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(v1::QuerySolvencyResponse{});
  }
  static std::vector<std::string> names(const v1::QuerySolvencyResponse& r) {
    std::vector<std::string> out;
    for (const auto& c : r.components()) out.push_back(c.name());
    return out;
  }
  // Adds coins to the module account without recording any liability for them, which is what the
  // audit sees as drift. The assertion inside leaves only this helper, not the calling test.
  void fundStorage(int64_t wei) {
    ASSERT_TRUE(host_.fund(chain::moduleAddress("storage"),
                           chain::Coins::of(std::string(kDenom), math::Int(wei))));
  }
};

// Steps through audit heights 500, 1000 and 1500 and through neighbours such as 499 and 501, which
// must stay silent. The first audit stores the difference between balance and liabilities, and
// later ones report how far that difference has moved.
TEST_F(SolvencyScenario, BaselineAtFiveHundredThenAnUnbookedWeiIsADrift) {
  start();
  EXPECT_TRUE(auditAt(499).empty());
  auto set = auditAt(500);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].type, "korvel.storage.solvency_baseline_set");
  EXPECT_EQ(*set[0].find("height"), "500");
  // The ledger version is stored as eight big-endian bytes, here the value 7.
  EXPECT_EQ(*stored(singletonKey(kSolvencyLedgerVersionKey)), (Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_TRUE(auditAt(501).empty());
  // Kept as text to show later that the extra wei moves the drift and not the stored baseline.
  const std::string baseline = *set[0].find("delta_wei");

  // The balance grows by 1 while the liabilities stay, so the drift at height 1000 is exactly 1.
  fundStorage(1);
  auto mismatch = auditAt(1000);
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].type, "korvel.storage.solvency_mismatch");
  EXPECT_EQ(*mismatch[0].find("drift_wei"), "1");
  EXPECT_EQ(*mismatch[0].find("baseline_wei"), baseline);
  EXPECT_EQ(host_.height(), 1000);  // the block passed

  const v1::QuerySolvencyResponse q = solvency();
  EXPECT_EQ(names(q), kComponents);
  EXPECT_FALSE(q.balanced());
  EXPECT_EQ(q.baseline_set_at_height(), 500);
  EXPECT_EQ(q.baseline_delta(), baseline);

  // Changes one flag on the parameters read back from the keeper, so the others keep their values.
  // The drift of 1 is still there, and the next audit has to fail on it.
  write([&](chain::Context& ctx) -> Result<void> {
    auto p = keeper_.GetParams(ctx);
    if (!p) return fail(p.error());
    p->set_solvency_halt_on_mismatch(true);
    return keeper_.SetParams(ctx, *p);
  });
  auto halted = at(1500);
  ASSERT_FALSE(halted);
  EXPECT_EQ(chain::resultCodeOf(halted.error()).code, 1119u);
  // The expected text is built from the figures the query gave after height 1000. It matches only
  // if the audit and the query compute balance and liabilities alike.
  EXPECT_EQ(halted.error().text(), "balance " + q.module_balance() + ", liabilities " +
                                       q.liabilities() +
                                       ", drift 1: storage module solvency mismatch");
  EXPECT_EQ(host_.height(), 1000);  // nothing of the failed block is kept
  // A block between audits still passes.
  EXPECT_TRUE(auditAt(1501).empty());
}

// With the counter and its built marker gone, the query has to work out the vesting liability from
// the reward buckets: 90 - 30 = 60 unreleased. It must do so without writing the counter back.
TEST_F(SolvencyScenario, TheQueryBuildsTheVestingCounterOnlyForItsAnswer) {
  start();
  write([&](chain::Context& ctx) -> Result<void> {
    // The import builds the counter; a chain from before it had none.
    keeper_.store(ctx).remove(singletonKey(kVestingLiabilityBuiltKey));
    keeper_.store(ctx).remove(singletonKey(kVestingLiabilityKey));
    v1::MiningRewardBucket bucket;
    bucket.set_day(19700);
    bucket.set_total("90");
    bucket.set_released("30");
    // Set directly in the store, so no keeper code gets to update a counter for this bucket.
    keeper_.store(ctx).set(MiningRewardBucketKey(bech(0x31), 19700), encodeRecord(bucket));
    return {};
  });
  ASSERT_FALSE(stored(singletonKey(kVestingLiabilityBuiltKey)));

  const v1::QuerySolvencyResponse q = solvency();
  ASSERT_EQ(names(q), kComponents);
  EXPECT_EQ(q.components(14).amount(), "60");
  EXPECT_EQ(q.liabilities(), "60");
  EXPECT_EQ(q.module_balance(), "0");
  // The module holds nothing against 60 owed, so the difference is 0 - 60.
  EXPECT_EQ(q.delta(), "-60");
  EXPECT_EQ(q.baseline_delta(), "0");
  // No audit height has been reached, so the baseline reads as zero, set at height 0.
  EXPECT_EQ(q.baseline_set_at_height(), 0);
  EXPECT_FALSE(q.balanced());
  // Nothing of the build reached the store.
  EXPECT_FALSE(stored(singletonKey(kVestingLiabilityBuiltKey)));
  EXPECT_FALSE(stored(singletonKey(kVestingLiabilityKey)));
  EXPECT_TRUE(keysUnder(0x53).empty());
}

}  // namespace
}  // namespace korvel::storage::testing
