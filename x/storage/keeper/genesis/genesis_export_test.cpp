/*
 * Fills a keeper's store, through the module's setters or with hand-built keys, then runs the
 * genesis export and checks what reaches the document. The cases cover an empty store, epoch
 * records without an id, reward buckets under good and malformed keys, and the bulky parts of a
 * proof. The fixture turns a failed export into a test failure plus an empty document, so each
 * test can read the result directly.
 */
#include "x/storage/keeper/genesis/genesis_export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/storage/v1/economy.pb.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/params.h"

namespace korvel::storage::testing {
namespace {

class GenesisExportTest : public KeeperTest {
 protected:
  // The expectation is non-fatal, so after a failed export the test still runs on against an empty
  // document instead of dereferencing an error.
  v1::GenesisState exported() {
    auto g = ExportGenesis(k(), ctx());
    EXPECT_TRUE(g) << g.error().text();
    return g ? *g : v1::GenesisState{};
  }
  // Writes straight to the store under the caller's key, so the key can be malformed or name
  // another day than the value does.
  void putBucket(Bytes key, uint64_t storedDay, std::string total) {
    v1::MiningRewardBucket b;
    b.set_day(storedDay);
    b.set_total(std::move(total));
    b.set_released("0");
    kv().set(key, encodeRecord(b));
  }
};

TEST_F(GenesisExportTest, AnEmptyStoreExportsDefaultsAndNothingElse) {
  v1::GenesisState g = exported();
  v1::Params want = DefaultParams();
  Normalize(want);
  EXPECT_EQ(g.params().SerializeAsString(), want.SerializeAsString());
  EXPECT_TRUE(amountOf(g.reward_pools().storage_pool_remaining()).isZeroOrAbsent());
  EXPECT_FALSE(g.has_epoch());
  EXPECT_FALSE(g.has_emission_year_state());
  EXPECT_EQ(g.emission_decay_anchor_unix(), 0);
  // With params and pools cleared, the remainder must serialize to zero bytes, so any other field
  // set from an empty store fails here without being named.
  v1::GenesisState rest = g;
  rest.clear_params();
  rest.clear_reward_pools();
  EXPECT_EQ(rest.ByteSizeLong(), 0u) << rest.DebugString();
}

TEST_F(GenesisExportTest, AnEpochOrBudgetWithoutAnIdIsLeftOut) {
  v1::Epoch epoch;
  epoch.set_index(3);
  ASSERT_TRUE(SetEpochState(k(), ctx(), epoch));
  ASSERT_TRUE(SetEpochMiningBudget(k(), ctx(), "", Amount(5)));
  v1::GenesisState g = exported();
  EXPECT_FALSE(g.has_epoch());
  EXPECT_EQ(g.epoch_mining_budgets_size(), 0);

  epoch.set_epoch_id("epoch_3");
  ASSERT_TRUE(SetEpochState(k(), ctx(), epoch));
  // An absent amount is stored without error and has to come out as "0", not as empty text.
  ASSERT_TRUE(SetEpochMiningBudget(k(), ctx(), "epoch_4", Amount::absent()));
  g = exported();
  EXPECT_EQ(g.epoch().epoch_id(), "epoch_3");
  ASSERT_EQ(g.epoch_mining_budgets_size(), 1);
  EXPECT_EQ(g.epoch_mining_budgets(0).remaining(), "0");
}

TEST_F(GenesisExportTest, BucketsComeByMinerThenDayAndOnlyFromWellFormedKeys) {
  const std::string a = bech(0x01), b = bech(0x02);
  // Put in out of order on purpose. The export must give 2, 10, 300, the numeric order; decimal
  // text would sort as 10, 2, 300.
  for (uint64_t day : {10, 2, 300}) putBucket(MiningRewardBucketKey(a, day), day, "1");
  putBucket(MiningRewardBucketKey(b, 1), 99, "2");  // the key's day wins
  auto raw = [](std::string_view miner, std::initializer_list<uint8_t> tail) {
    Bytes key{kMiningRewardBucketPrefix};
    key.insert(key.end(), miner.begin(), miner.end());
    key.insert(key.end(), tail);
    return key;
  };
  // The tail has the right nine bytes, but a 1 stands where the zero between address and day
  // belongs.
  putBucket(raw(bech(0x03), {1, 2, 3, 4, 5, 6, 7, 8, 9}), 1, "3");     // no separator
  putBucket(raw(bech(0x04), {0, 0, 0, 0, 0, 0, 0, 1}), 1, "4");        // 7 day bytes
  putBucket(raw(bech(0x05), {0, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 1, "5");  // 9 day bytes
  putBucket(raw("", {0, 0, 0, 0, 0, 0, 0, 0, 1}), 1, "6");             // no miner
  putBucket(Bytes{kMiningRewardBucketPrefix, 0x01, 0x02}, 1, "7");

  std::vector<std::string> got;
  const v1::GenesisState g = exported();
  for (const auto& e : g.mining_reward_buckets()) {
    got.push_back(e.miner_address() + "/" + std::to_string(e.day()) + "/" + e.total() + "/" +
                  e.released());
  }
  // Bech32 letters do not follow the order of the values they encode, so the smaller address bytes
  // can give the larger text. The expected list below depends on this.
  ASSERT_LT(b, a);  // b's address text sorts first
  EXPECT_EQ(got,
            (std::vector<std::string>{b + "/1/2/0", a + "/2/1/0", a + "/10/1/0", a + "/300/1/0"}));
}

TEST_F(GenesisExportTest, ProofsLeaveTheirEvidenceBehind) {
  v1::Proof proof;
  proof.set_challenge_id("c1");
  proof.set_success(true);
  proof.add_leaf_hashes("aa");
  proof.add_merkle_path("bb");
  proof.add_leaf_payloads_base64("cc");
  ASSERT_TRUE(SetProof(k(), ctx(), proof));
  v1::GenesisState g = exported();
  ASSERT_EQ(g.proofs_size(), 1);
  EXPECT_TRUE(g.proofs(0).success());
  EXPECT_EQ(g.proofs(0).leaf_hashes_size(), 0);
  EXPECT_EQ(g.proofs(0).merkle_path_size(), 0);
  EXPECT_EQ(g.proofs(0).leaf_payloads_base64_size(), 0);
}

}  // namespace
}  // namespace korvel::storage::testing
