/*
 * Tests AdvanceRecoveryProofFee, which pays a degraded miner a fee out of the storage fee pool.
 * The fixture starts with miner 0x11 degraded and epoch 3 open. Tests then set two separate
 * amounts, the coins in the module account (fundStorage) and the pool figure in the records
 * (feePool), because an advance needs both. Results are read back from the pool, the balances, the
 * miner record, events and logs.
 */
#include "x/storage/keeper/payments/recovery_fee.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/payments/payments_fixture.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace {

using testing::bech;

class RecoveryFeeTest : public testing::PaymentsTest {
 protected:
  RecoveryFeeTest() {
    v1::Miner m = testing::activeMiner(bech(0x11));
    m.set_status(std::string(kMinerDegraded));
    putMiner(m);
    openEpoch(3);
  }
  void openEpoch(uint64_t index) {
    v1::Epoch e;
    e.set_epoch_id("epoch_" + std::to_string(index));
    e.set_index(index);
    e.set_started_at_unix(1);
    ASSERT_TRUE(SetEpochState(k(), ctx(), e));
  }
  void feePool(int64_t amount) {
    v1::RewardPools p = pools();
    p.set_storage_fee_pool(std::to_string(amount));
    setPools(p);
  }
  // Turns a failed call into -1 besides flagging it, so an error cannot pass for the 0 of a
  // refused advance.
  math::Int advance(const math::Int& fee, const std::string& who = bech(0x11)) {
    auto r = AdvanceRecoveryProofFee(k(), ctx(), who, fee);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(math::Int(-1));
  }
};

TEST_F(RecoveryFeeTest, OneAdvancePerEpochWithQuotaOne) {
  fundStorage(100);
  feePool(100);
  EXPECT_EQ(advance(10), 10);
  EXPECT_EQ(advance(10), 0);
  EXPECT_EQ(balance(testing::account(0x11)), 10);
  EXPECT_EQ(pools().storage_fee_pool(), "90");
  // A new epoch renews the quota. Clearing the events leaves just the second advance to match, and
  // its advances count is 1 again, not 2.
  openEpoch(4);
  clearEvents();
  EXPECT_EQ(advance(10), 10);
  auto e = events("korvel.storage.recovery_fee_advanced");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].attributes,
            (std::vector<chain::Attribute>{
                {"miner", bech(0x11)}, {"amount_wei", "10"}, {"epoch", "4"}, {"advances", "1"}}));
}

TEST_F(RecoveryFeeTest, NothingIsAdvancedOutsideTheRules) {
  fundStorage(100);
  feePool(5);
  const math::Int oneKvl = wei("1000000000000000000");
  putMiner(testing::activeMiner(bech(0x22)));
  EXPECT_EQ(advance(0), 0);
  EXPECT_EQ(advance(6), 0);              // the pool holds 5
  EXPECT_EQ(advance(oneKvl + 1), 0);     // above the advance limit
  EXPECT_EQ(advance(5, bech(0x22)), 0);  // not degraded
  EXPECT_EQ(advance(5, bech(0x33)), 0);  // no miner
  EXPECT_EQ(pools().storage_fee_pool(), "5");
  // A refusal is a plain 0 and logs no failure, unlike a payout that breaks.
  EXPECT_TRUE(logs("recovery fee advance failed").empty());
  setParamsWith([](v1::Params& p) {
    p.set_boot_reward_bps(0);
    p.set_recovery_free_proofs_per_epoch(0);
  });
  EXPECT_EQ(advance(5), 0);
}

// Both bounds are inclusive: a fee of 5 against a pool of 5 and a limit of 5 goes through and
// empties the pool.
TEST_F(RecoveryFeeTest, AFeeEqualToThePoolAndToTheLimitIsAdvanced) {
  setParamsWith([](v1::Params& p) {
    p.set_boot_reward_bps(0);
    p.set_recovery_fee_advance_wei("5");
  });
  fundStorage(5);
  feePool(5);
  EXPECT_EQ(advance(5), 5);
  EXPECT_EQ(pools().storage_fee_pool(), "0");
  EXPECT_EQ(balance(testing::account(0x11)), 5);
}

TEST_F(RecoveryFeeTest, AFailedPayoutLeavesThePoolTheMinerAndTheBalancesAsTheyWere) {
  // The ledger says 50 but the account holds 3.
  fundStorage(3);
  feePool(50);
  // The fee of 10 fits the booked 50 and breaks at the transfer from an account with 3; the result
  // is still a 0, not an error.
  EXPECT_EQ(advance(10), 0);
  EXPECT_EQ(pools().storage_fee_pool(), "50");
  EXPECT_EQ(moduleBalance("storage"), 3);
  EXPECT_EQ(balance(testing::account(0x11)), 0);
  // A failed transfer does not use up the miner's quota for the epoch.
  EXPECT_EQ(miner(bech(0x11)).recovery_proof_advances(), 0u);
  auto lines = logs("recovery fee advance failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "fee"), "10");
  EXPECT_TRUE(events("korvel.storage.recovery_fee_advanced").empty());
}

}  // namespace
}  // namespace korvel::storage
