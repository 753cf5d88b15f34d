/*
 * Runs drain rounds against a test store and checks how many tasks they create, where they stop
 * and where the next one resumes. Most cases use receipts of 100 bytes, which cost the minimum fee
 * of 50000000000000000 wei, so the escrow divided by that fee gives the number of tasks it can pay
 * for. A round moves its miner's next round time forward, so a test that wants a second round
 * first sets that time back to now.
 */
#include "x/storage/keeper/repair/drain_rounds.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/base64.h"
#include "x/storage/keeper/repair/repair_fixture.h"

namespace korvel::storage::testing {
namespace {

// Sets up draining miners whose task counts can be worked out by hand, and counts their live tasks
// through the same function the rounds use.
class DrainRoundsTest : public RepairTest {
 protected:
  // A draining miner due now whose receipts are shard 0 of segments [0, count) of one deal.
  void drainer(const std::string& address, int32_t count, std::string escrow) {
    v1::Miner m = activeMiner(address);
    m.mutable_drain()->set_active(true);
    m.mutable_drain()->set_escrow(std::move(escrow));
    // At this rate 100 bytes cost about 18.6 billion wei, far below the minimum fee set next, so
    // the minimum applies.
    m.mutable_drain()->set_fee_per_gib("200000000000000000");
    m.mutable_drain()->set_min_task_fee("50000000000000000");
    m.mutable_drain()->set_next_round_unix(kNow);
    putMiner(m);
    // The sweep takes its miners from this index; the active flag on the record alone would not
    // bring the miner into it.
    ASSERT_TRUE(k().indexes().drainingMiners.set(ctx(), address));
    const std::string intent = "d-" + address;
    putIntent(paidIntent(intent, bech(0x70)));
    for (int32_t s = 0; s < count; ++s) append(receiptOf(intent, s, 0, address, "h", 100));
  }
  uint32_t liveTasks(const std::string& address) {
    auto c = liveDrainCommitments(k(), ctx(), address);
    EXPECT_TRUE(c) << c.error().text();
    // A failed lookup is recorded as a test failure above, and the zero only lets the test run on.
    return c ? c->live : 0;
  }
};

TEST_F(DrainRoundsTest, BlockBudgetIsSharedInAddressOrder) {
  // With 200 per round and 210 receipts each, the first miner stops at its round cap and the
  // second at what is left of the block budget: 256 - 200 = 56.
  setParamsWith([](v1::Params& p) { p.set_miner_drain_tasks_per_round(200); });
  std::vector<std::string> miners = {bech(1), bech(2), bech(3)};
  // The expected counts depend on address order, which need not be the order of the numbers passed
  // to bech.
  std::sort(miners.begin(), miners.end());
  for (const auto& m : miners) drainer(m, 210, "100000000000000000000");
  ASSERT_TRUE(SweepMinerDrains(k(), ctx(), kNow));
  EXPECT_EQ(liveTasks(miners[0]), 200u);
  EXPECT_EQ(liveTasks(miners[1]), 56u);
  EXPECT_EQ(liveTasks(miners[2]), 0u);
  EXPECT_EQ(miner(miners[0]).drain().next_round_unix(), kNow + 60);
  // The third miner had no turn, so its clock has not moved and it is still due.
  EXPECT_EQ(miner(miners[2]).drain().next_round_unix(), kNow);
  // Only rounds that created tasks emit an event, so there are two for three miners.
  auto rounds = events("korvel.storage.miner_drain_round");
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(attr(rounds[1], "created"), "56");
  v1::RepairTask t = task("d-" + miners[0] + ":0:0");
  EXPECT_EQ(t.reason(), "miner_drain");
  EXPECT_EQ(t.status(), "pending");
  EXPECT_EQ(t.reward(), "50000000000000000");  // 100 bytes: the minimum task fee
  EXPECT_EQ(t.drain_miner_address(), miners[0]);
  EXPECT_EQ(t.deadline_unix(), kNow + 259'200);
}

TEST_F(DrainRoundsTest, EscrowStopsTheRoundOnTheEntryItCannotPay) {
  drainer(bech(1), 5, "100000000000000000");  // two minimum fees
  auto created = scheduleMinerDrainBudget(k(), ctx(), bech(1), kNow, 256);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, 2u);
  const std::string cursor = miner(bech(1)).drain().cursor();
  Bytes key = drainCursorKey(k(), cursor, bech(1));
  auto named = k().indexes().receiptsByMiner.decodeKey(key);
  ASSERT_TRUE(named) << cursor;
  // Segments count from 0, so 1 is the second receipt.
  EXPECT_EQ(named->second.segment, 1u);  // the second receipt: the third is examined again
  auto raw = base64Decode(cursor);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[0], 0x2c);

  // The next round, with the escrow raised, resumes at the third receipt and reaches the end.
  v1::Miner m = miner(bech(1));
  // The two live tasks hold 100000000000000000 of the new escrow. The rest covers the three
  // remaining fees of 150000000000000000 in total.
  m.mutable_drain()->set_escrow("1000000000000000000");
  m.mutable_drain()->set_next_round_unix(kNow);
  putMiner(m);
  created = scheduleMinerDrainBudget(k(), ctx(), bech(1), kNow, 256);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, 3u);
  // The walk reached the end, so the cursor is cleared and a later round starts from the first
  // receipt.
  EXPECT_EQ(miner(bech(1)).drain().cursor(), "");
}

TEST_F(DrainRoundsTest, AnEpochNearTheTimeLimitSchedulesTheNextRoundAtTheLimit) {
  // One miner takes a round; the other is at its in-flight cap and only waits.
  setParamsWith([](v1::Params& p) {
    // Added to kNow this passes the largest int64_t, so a plain sum would overflow; the round time
    // has to stop at INT64_MAX.
    p.set_epoch_interval_seconds(INT64_MAX - 1);
    p.set_miner_drain_tasks_in_flight(2);
  });
  drainer(bech(1), 1, "100000000000000000000");
  // Three receipts under a cap of 2 leave one entry unvisited, while the miner above finishes its
  // walk. The round time is held at the limit in both cases.
  drainer(bech(2), 3, "100000000000000000000");
  ASSERT_TRUE(SweepMinerDrains(k(), ctx(), kNow));
  ASSERT_EQ(liveTasks(bech(2)), 2u);
  EXPECT_EQ(miner(bech(1)).drain().next_round_unix(), INT64_MAX);
  EXPECT_EQ(miner(bech(2)).drain().next_round_unix(), INT64_MAX);
}

TEST_F(DrainRoundsTest, InFlightCapAndSkippedSlots) {
  // Slot 0 is skipped, then slots 1, 2 and 3 get tasks and fill the cap of 3. The automatic task
  // on slot 0 is not a drain task and takes no place under the cap.
  setParamsWith([](v1::Params& p) { p.set_miner_drain_tasks_in_flight(3); });
  drainer(bech(1), 6, "100000000000000000000");
  // Slot 0 has a paying automatic task; slot 1 a zero-reward manual one, which is replaced.
  v1::RepairTask autoTask = taskOf("d-" + bech(1), 0, kRepairProofTimeout, kRepairPending);
  putTask(autoTask);
  v1::RepairTask manual = taskOf("d-" + bech(1), 0, kRepairMissingShard, kRepairOpen);
  // The round looks a slot's task up by this id, so the id and the segment index must both name
  // segment 1.
  manual.set_task_id("d-" + bech(1) + ":1:0");
  manual.set_segment_index(1);
  manual.set_reward("0");
  putTask(manual);
  auto created = scheduleMinerDrainBudget(k(), ctx(), bech(1), kNow, 256);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, 3u);
  EXPECT_EQ(task("d-" + bech(1) + ":0:0").reason(), "proof_timeout");
  EXPECT_EQ(task("d-" + bech(1) + ":1:0").reason(), "miner_drain");
  // The cap is reached: the next due round creates nothing but moves the clock.
  v1::Miner m = miner(bech(1));
  m.mutable_drain()->set_next_round_unix(kNow);
  // Kept for comparison: a round that finds the cap full must leave the cursor as it is.
  const std::string cursor = m.drain().cursor();
  putMiner(m);
  // Drops the event of the first round, so that the empty list below speaks for the second alone.
  clearEvents();
  created = scheduleMinerDrainBudget(k(), ctx(), bech(1), kNow, 256);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, 0u);
  EXPECT_EQ(miner(bech(1)).drain().next_round_unix(), kNow + 60);
  EXPECT_EQ(miner(bech(1)).drain().cursor(), cursor);
  EXPECT_TRUE(events("korvel.storage.miner_drain_round").empty());
}

// Rewards of live drain tasks are already promised out of the escrow; settled ones are not.
TEST_F(DrainRoundsTest, LiveTaskRewardsAreCommittedEscrow) {
  drainer(bech(1), 4, "150000000000000000");  // three minimum fees
  const std::string intent = "d-" + bech(1);
  v1::RepairTask live = taskOf(intent, 0, kReasonMinerDrain, kRepairPending);
  live.set_drain_miner_address(bech(1));
  live.set_reward("100000000000000000");
  putTask(live);
  v1::RepairTask settled = taskOf(intent, 0, kReasonMinerDrain, kRepairCompleted);
  // Segment 3 gives the settled task an id of its own, so it does not overwrite the live one.
  settled.set_task_id(intent + ":3:0");
  settled.set_segment_index(3);
  settled.set_drain_miner_address(bech(1));
  // If this reward were counted, the commitments would exceed the escrow and no task could be
  // created at all.
  settled.set_reward("900000000000000000");
  putTask(settled);
  for (const auto& t : {live, settled}) {
    ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {bech(1), t.task_id()}));
  }
  auto c = liveDrainCommitments(k(), ctx(), bech(1));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->live, 1u);
  EXPECT_EQ(c->committed, wei("100000000000000000"));
  // Slot 0 is taken; slot 1 fits the 0.05 KVL left; slot 2 does not.
  auto created = scheduleMinerDrainBudget(k(), ctx(), bech(1), kNow, 256);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, 1u);
  EXPECT_EQ(task(intent + ":1:0").reason(), "miner_drain");
  EXPECT_FALSE(k().GetRepairTask(ctx(), intent + ":2:0"));
}

// One round looks at no more than 4096 receipt entries, skipped ones included.
TEST_F(DrainRoundsTest, RoundExaminesAtMost4096Entries) {
  // No receipts from the helper: the test appends its own, so that it controls their order.
  drainer(bech(1), 0, "100000000000000000000");
  // The names matter. "a-ended" sorts before "b-live", so the walk must pass all 4096 entries of
  // the ended deal first.
  v1::Intent ended = paidIntent("a-ended", bech(0x70));
  ended.set_storage_status(std::string(kStorageExpired));
  putIntent(ended);
  for (int32_t s = 0; s < 4096; ++s) append(receiptOf("a-ended", s, 0, bech(1), "h", 100));
  putIntent(paidIntent("b-live", bech(0x70)));
  append(receiptOf("b-live", 0, 0, bech(1), "h", 100));

  auto created = scheduleMinerDrainBudget(k(), ctx(), bech(1), kNow, 256);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, 0u);
  auto named = k().indexes().receiptsByMiner.decodeKey(
      drainCursorKey(k(), miner(bech(1)).drain().cursor(), bech(1)));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->second.intentId, "a-ended");
  // The cursor moves past skipped entries too. If it did not, the next round would examine the
  // same 4096 again and never reach the live deal.
  EXPECT_EQ(named->second.segment, 4095u);

  v1::Miner m = miner(bech(1));
  m.mutable_drain()->set_next_round_unix(kNow);
  putMiner(m);
  created = scheduleMinerDrainBudget(k(), ctx(), bech(1), kNow, 256);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, 1u);
  EXPECT_EQ(task("b-live:0:0").drain_miner_address(), bech(1));
}

TEST_F(DrainRoundsTest, OrphanedTasksAreExpiredByTheNextRound) {
  drainer(bech(1), 2, "100000000000000000000");
  ASSERT_TRUE(scheduleMinerDrainBudget(k(), ctx(), bech(1), kNow, 256));
  const std::string moved = "d-" + bech(1) + ":0:0";
  v1::MinerReceipt handed = receiptOf("d-" + bech(1), 0, 0, bech(2), "h", 100);
  // The new receipt takes the same slot for another miner, so the first miner's task for it has
  // lost its purpose.
  append(handed);
  v1::Intent i = *k().GetIntent(ctx(), "d-" + bech(1));
  ASSERT_TRUE(pruneOrphanDrainTasks(k(), ctx(), bech(1), kNow));
  EXPECT_EQ(task(moved).status(), "expired");
  // Segment 1 is still held by the miner and its deal is live, so its task must survive.
  EXPECT_EQ(task("d-" + bech(1) + ":1:0").status(), "pending");
  EXPECT_FALSE(*k().indexes().drainTasksByMiner.has(ctx(), {bech(1), moved}));
  // Ending the deal itself orphans the task that is left, although the miner still holds the
  // receipt.
  i.set_storage_status("expired");
  putIntent(i);
  ASSERT_TRUE(pruneOrphanDrainTasks(k(), ctx(), bech(1), kNow));
  EXPECT_EQ(liveTasks(bech(1)), 0u);
}

TEST_F(DrainRoundsTest, UnusableCursorsRestartTheWalk) {
  drainer(bech(1), 1, "0");
  drainer(bech(2), 1, "0");
  auto keyOfFirst = k().indexes().receiptsByMiner.encodeKey({bech(2), {"d-" + bech(2), 0, 0}});
  ASSERT_TRUE(keyOfFirst);
  // A valid cursor of the second miner. It must work for that miner and be refused for the first.
  const std::string foreign = encodeDrainCursor(*keyOfFirst);
  EXPECT_FALSE(drainCursorKey(k(), foreign, bech(2)).empty());
  EXPECT_TRUE(drainCursorKey(k(), foreign, bech(1)).empty());
  EXPECT_TRUE(drainCursorKey(k(), "not base64!", bech(2)).empty());
  Bytes wrongTag = *base64Decode(foreign);
  wrongTag[0] = 0x2d;
  EXPECT_TRUE(drainCursorKey(k(), base64Encode(wrongTag), bech(2)).empty());
  Bytes trailing = *base64Decode(foreign);
  // The tag and the miner still match here, so it is the key decoding that has to reject the extra
  // byte.
  trailing.push_back(0);
  EXPECT_TRUE(drainCursorKey(k(), base64Encode(trailing), bech(2)).empty());
  EXPECT_EQ(encodeDrainCursor({}), "");
}

}  // namespace
}  // namespace korvel::storage::testing
