/*
 * Checks the free maintenance quota across an epoch change and with counting switched off, then
 * the claim and completion predictions. The quota tests compare the reported budget with the
 * stored record. The prediction test changes a single drain task step by step, so each expectation
 * depends on the state left by the lines before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/repair/maintenance_precheck.h"
#include "x/storage/keeper/repair/maintenance_quota.h"
#include "x/storage/keeper/repair/repair_fixture.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage::testing {
namespace {

TEST_F(RepairTest, MaintenanceQuotaCountsPerEpoch) {
  const std::string m = bech(1);
  // Uses up the whole limit of 240, so that the next attempt is the first one refused.
  for (int n = 0; n < 240; ++n) ASSERT_TRUE(ConsumeFreeMaintenanceAttempt(k(), ctx(), m)) << n;
  EXPECT_EQ(FreeMaintenanceAttemptBudget(k(), ctx(), m), (FreeQuotaBudget{240, 240}));
  auto over = ConsumeFreeMaintenanceAttempt(k(), ctx(), m);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "miner " + m +
                " used 240 of 240 free maintenance attempts in epoch epoch_1: free maintenance "
                "attempt quota exhausted for this epoch");
  // Only the current epoch changes; the old record stays in the store and must stop counting by
  // itself.
  v1::Epoch epoch;
  epoch.set_epoch_id("epoch_2");
  epoch.set_index(2);
  ASSERT_TRUE(SetEpochState(k(), ctx(), epoch));
  EXPECT_EQ(FreeMaintenanceAttemptBudget(k(), ctx(), m), (FreeQuotaBudget{0, 240}));
  ASSERT_TRUE(ConsumeFreeMaintenanceAttempt(k(), ctx(), m));
  // The count starts again at 1 instead of going on to 241.
  EXPECT_EQ(getFreeMaintenanceAttempt(k(), ctx(), m)->count, 1u);
  EXPECT_EQ(getFreeMaintenanceAttempt(k(), ctx(), m)->epochId, "epoch_2");
}

TEST_F(RepairTest, MaintenanceQuotaOff) {
  setParamsWith([](v1::Params& p) { p.set_free_maintenance_attempts_per_epoch(0); });
  EXPECT_EQ(FreeMaintenanceAttemptBudget(k(), ctx(), bech(1)), (FreeQuotaBudget{0, 0}));
  ASSERT_TRUE(ConsumeFreeMaintenanceAttempt(k(), ctx(), bech(1)));
  // No record may appear, since a limit of 0 succeeds without counting.
  EXPECT_FALSE(kv().get(FreeMaintenanceAttemptKey(bech(1))));
}

TEST_F(RepairTest, ClaimAndCompletionPrechecks) {
  deal("i1", {bech(1), bech(2), bech(3), bech(4), bech(5), bech(6)});
  // Miners 1 to 6 hold the deal's slots; 7 and 8 are eligible outsiders.
  for (uint8_t m = 1; m <= 8; ++m) putMiner(eligibleMiner(bech(m), kNow));
  v1::RepairTask drain = taskOf("i1", 0, kReasonMinerDrain, kRepairPending);
  drain.set_drain_miner_address(bech(1));
  putTask(drain);
  // Miner 2 would break the segment rule, which the precheck leaves to the handler.
  EXPECT_TRUE(RepairClaimExemptPrecheck(k(), ctx(), drain.task_id(), bech(2)));
  // Refused in turn: the draining miner itself, an address with no miner record, and an unknown
  // task.
  EXPECT_FALSE(RepairClaimExemptPrecheck(k(), ctx(), drain.task_id(), bech(1)));
  EXPECT_FALSE(RepairClaimExemptPrecheck(k(), ctx(), drain.task_id(), bech(0x44)));
  EXPECT_FALSE(RepairClaimExemptPrecheck(k(), ctx(), "none", bech(2)));

  drain.set_status(std::string(kRepairClaimed));
  drain.set_assignee(bech(7));
  // A lapsed claim leaves two ways on: miner 7 may still complete, and miner 8 may already claim.
  drain.set_claim_deadline_unix(kNow - 1);  // lapsed, not yet reopened
  putTask(drain);
  EXPECT_TRUE(RepairCompleteExemptPrecheck(k(), ctx(), drain.task_id(), bech(7)));
  EXPECT_FALSE(RepairCompleteExemptPrecheck(k(), ctx(), drain.task_id(), bech(8)));
  EXPECT_TRUE(RepairClaimExemptPrecheck(k(), ctx(), drain.task_id(), bech(8)));
  // The slot now belongs to miner 6, so miner 7 has nothing left to take over from miner 1.
  append(receiptOf("i1", 0, 0, bech(6), "moved", 100));
  EXPECT_FALSE(RepairCompleteExemptPrecheck(k(), ctx(), drain.task_id(), bech(7)));
  drain.set_deadline_unix(kNow - 1);
  // Without the drain reason the slot's holder no longer matters, so the refusal below comes from
  // the passed task deadline alone.
  drain.set_reason(std::string(kRepairProofTimeout));
  putTask(drain);
  EXPECT_FALSE(RepairCompleteExemptPrecheck(k(), ctx(), drain.task_id(), bech(7)));
}

}  // namespace
}  // namespace korvel::storage::testing
