/*
 * Runs the repair sweep at chosen times over stored tasks and checks the records, the deadline
 * index and the events together. The cases follow a claimed task through reopening to expiry, the
 * clean-up of a drain task's second index, the limit per block, and entries with no task to act
 * on. Times are passed in directly, so the strict comparisons can be tested to the second.
 */
#include "x/storage/keeper/repair/repair_sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/repair/repair_fixture.h"

namespace korvel::storage::testing {
namespace {

using ::testing::ElementsAre;

TEST_F(RepairTest, ClaimLapsesThenTaskExpires) {
  v1::RepairTask t = taskOf("i1", 0, kRepairProofTimeout, kRepairClaimed);
  t.set_deadline_unix(1000);
  t.set_claim_deadline_unix(800);
  t.set_assignee(bech(5));
  t.set_proof_leaf_index(2);
  putTask(t);
  // A claimed task is indexed at the earlier of its two deadlines, here the claim's 800.
  EXPECT_THAT(deadlineEntries(), ElementsAre(std::pair{int64_t{800}, "i1:0:0"}));

  ASSERT_TRUE(SweepRepairTasks(k(), ctx(), 800));  // due, but both tests are strict
  EXPECT_EQ(task("i1:0:0").status(), "claimed");

  // One second later the claim has lapsed. Status and claim deadline change, while the assignee
  // and the proof leaf index stay, and the entry moves on to the task's deadline of 1000.
  ASSERT_TRUE(SweepRepairTasks(k(), ctx(), 801));
  v1::RepairTask reopened = task("i1:0:0");
  EXPECT_EQ(reopened.status(), "pending");
  EXPECT_EQ(reopened.claim_deadline_unix(), 0);
  EXPECT_EQ(reopened.assignee(), bech(5));
  EXPECT_EQ(reopened.proof_leaf_index(), 2);
  EXPECT_THAT(deadlineEntries(), ElementsAre(std::pair{int64_t{1000}, "i1:0:0"}));
  auto ev = events("korvel.storage.repair_task_reopened");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(attr(ev[0], "deadline_unix"), "1000");

  ASSERT_TRUE(SweepRepairTasks(k(), ctx(), 1001));
  EXPECT_EQ(task("i1:0:0").status(), "expired");
  EXPECT_TRUE(deadlineEntries().empty());
  auto expired = events("korvel.storage.repair_task_expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(attr(expired[0], "overdue_seconds"), "1");
  EXPECT_EQ(attr(expired[0], "previous_assignee"), bech(5));
}

TEST_F(RepairTest, ExpiredDrainTaskLeavesTheDrainIndex) {
  v1::RepairTask t = taskOf("i1", 0, kReasonMinerDrain, kRepairPending);
  t.set_deadline_unix(1000);
  t.set_drain_miner_address(bech(1));
  putTask(t);
  // The drain index is filled by hand because storing a task record does not touch it.
  ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {bech(1), t.task_id()}));
  ASSERT_TRUE(SweepRepairTasks(k(), ctx(), 1001));
  EXPECT_FALSE(*k().indexes().drainTasksByMiner.has(ctx(), {bech(1), t.task_id()}));
}

// Deadlines run from 931 for i69 up to 1000 for i00, all overdue at 2000. The 64 earliest are i69
// down to i06, so i05 to i00 remain for the next block. Id order runs opposite to time order,
// which shows that time decides.
TEST_F(RepairTest, SixtyFourPerBlockEarliestFirst) {
  for (int n = 0; n < 70; ++n) {
    v1::RepairTask t = taskOf(fmt::format("i{:02}", n), 0, kRepairProofTimeout, kRepairPending);
    t.set_deadline_unix(1000 - n);  // later ids are due earlier
    putTask(t);
  }
  ASSERT_TRUE(SweepRepairTasks(k(), ctx(), 2000));
  EXPECT_EQ(events("korvel.storage.repair_task_expired").size(), 64u);
  EXPECT_EQ(task("i69:0:0").status(), "expired");
  EXPECT_EQ(task("i06:0:0").status(), "expired");
  EXPECT_EQ(task("i05:0:0").status(), "pending");
  EXPECT_EQ(deadlineEntries().size(), 6u);
}

// Index entries whose task is gone, undecodable or final are dropped when met; left in place,
// 64 of them would hold the head of the index and stop every later expiry.
TEST_F(RepairTest, SweepDropsEntriesItCannotActOn) {
  // These 64 entries at time 500 have no task record and fill the first block's whole allowance.
  for (int n = 0; n < 64; ++n) {
    const std::string id = fmt::format("gone{:02}:0:0", n);
    kv().set(repairDeadlineKey(500, id), toBytes(id));
  }
  kv().set(repairDeadlineKey(501, "bad:0:0"), toBytes("bad:0:0"));
  kv().set(repairTaskKey("bad:0:0"), Bytes{0xff, 0xff});
  v1::RepairTask done = taskOf("done", 0, kRepairProofTimeout, kRepairCompleted);
  putTask(done);
  // A completed task gets no index entry when stored, so a stale one is written by hand.
  kv().set(repairDeadlineKey(502, done.task_id()), toBytes(done.task_id()));
  v1::RepairTask live = taskOf("live", 0, kRepairProofTimeout, kRepairPending);
  live.set_deadline_unix(600);
  putTask(live);

  ASSERT_TRUE(SweepRepairTasks(k(), ctx(), 1000));
  EXPECT_EQ(task("live:0:0").status(), "pending");  // the first block only cleared the head
  // The second block reaches the entries at 501 and 502, drops both, and goes on to expire the
  // live task at 600.
  ASSERT_TRUE(SweepRepairTasks(k(), ctx(), 1000));
  EXPECT_EQ(task("live:0:0").status(), "expired");
  EXPECT_TRUE(deadlineEntries().empty());
}

}  // namespace
}  // namespace korvel::storage::testing
