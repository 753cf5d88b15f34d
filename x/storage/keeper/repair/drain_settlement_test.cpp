/*
 * Exercises paying a drain task, moving deal-fee shares and closing a drain, with one draining
 * miner and one repairer. The tests write records and index pairs directly, call a settlement
 * step, then read back balances, miner records, indexes and events. They build on the fixture's
 * two miners, so an escrow of 0.03 KVL and a stake of 1000 wei are where the checked amounts
 * start. The closing tests run the whole completion sweep instead of a single miner's check.
 */
#include "x/storage/keeper/repair/drain_settlement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/keeper/repair/repair_fixture.h"

namespace korvel::storage::testing {
namespace {

// Miner 1 drains and miner 7 takes over its slots. A payout shows up as a real account balance, so
// storage is funded with 10 KVL, well above the 0.03 KVL escrow.
class DrainSettlementTest : public RepairTest {
 protected:
  DrainSettlementTest() {
    fundStorage(wei("10000000000000000000"));
    v1::Miner d = activeMiner(bech(1));
    d.set_stake("1000");
    d.mutable_drain()->set_active(true);
    d.mutable_drain()->set_escrow("30000000000000000");  // 0.03 KVL
    putMiner(d);
    putMiner(activeMiner(bech(7)));
    EXPECT_TRUE(k().indexes().drainingMiners.set(ctx(), bech(1)));
  }
  // A claimed hand-over from miner 1 to miner 7 in deal i1. It is only built here: a test that
  // needs it stored calls putTask, and one that needs the index pair sets it as well.
  v1::RepairTask drainTaskOf(int32_t shard, std::string reward, int64_t size) {
    v1::RepairTask t = taskOf("i1", shard, kReasonMinerDrain, kRepairClaimed);
    t.set_drain_miner_address(bech(1));
    t.set_assignee(bech(7));
    t.set_reward(std::move(reward));
    t.set_shard_size(size);
    return t;
  }
};

TEST_F(DrainSettlementTest, PaysAtMostTheEscrowAndFilesTheCleanup) {
  // The reward of 0.05 KVL exceeds the escrow of 0.03 KVL, so min(0.05, 0.03) = 0.03 KVL is paid
  // and the escrow stops at zero.
  v1::RepairTask t = drainTaskOf(0, "50000000000000000", 0);
  ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {bech(1), t.task_id()}));
  v1::MinerReceipt previous = receiptOf("i1", 0, 0, bech(1), "h0", 100);
  auto paid = settleDrainTask(k(), ctx(), t, kNow, previous);
  ASSERT_TRUE(paid) << paid.error().text();
  EXPECT_EQ(*paid, wei("30000000000000000"));
  EXPECT_EQ(balance(account(7)), wei("30000000000000000"));
  v1::Miner d = miner(bech(1));
  EXPECT_EQ(amount(d.drain().escrow()), math::Int());
  EXPECT_EQ(d.drain().tasks_done(), 1u);
  EXPECT_EQ(d.drain().migrated_bytes(), 0u);  // a size-0 task moves no bytes
  EXPECT_FALSE(*k().indexes().drainTasksByMiner.has(ctx(), {bech(1), t.task_id()}));
  // The id is the drain prefix plus the task id i1:0:0. The work goes to miner 1, the holder in
  // the previous receipt, not to the repairer.
  auto cleanup = GetDeleteTask(k(), ctx(), "drain:i1:0:0");
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(cleanup->miner_address(), bech(1));
  EXPECT_EQ(cleanup->reason(), "miner_drain");
  EXPECT_EQ(cleanup->status(), "pending");
  // 259,200 seconds are three days after settlement.
  EXPECT_EQ(cleanup->deadline_unix(), kNow + 259'200);
  auto ev = events("korvel.storage.miner_drain_task_settled");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(attr(ev[0], "escrow_left_wei"), "0");
}

TEST_F(DrainSettlementTest, NoActiveDrainOnlyDropsThePair) {
  v1::Miner d = miner(bech(1));
  d.clear_drain();
  putMiner(d);
  v1::RepairTask t = drainTaskOf(0, "5", 100);
  ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {bech(1), t.task_id()}));
  // Without a drain there is no escrow to pay from: settlement succeeds with zero and files no
  // clean-up, but the index must not keep a settled task.
  auto paid = settleDrainTask(k(), ctx(), t, kNow, v1::MinerReceipt{});
  ASSERT_TRUE(paid);
  EXPECT_TRUE(paid->isZero());
  EXPECT_FALSE(*k().indexes().drainTasksByMiner.has(ctx(), {bech(1), t.task_id()}));
  EXPECT_FALSE(GetDeleteTask(k(), ctx(), "drain:i1:0:0"));
}

TEST_F(DrainSettlementTest, ShareMovesByTheSlotsStillHeld) {
  // Miner 7 already stands in one slot, as after a hand-over, and miner 1 keeps two, so k is 2 and
  // the share is cut into three parts.
  v1::Intent i = deal("i1", {bech(7), bech(1), bech(1), bech(3), bech(4), bech(5)});
  auto* tranche = i.add_release_tranches();
  auto* share = tranche->add_shares();
  share->set_miner_address(bech(1));
  share->set_share("900");
  share->set_released("300");
  // An unrelated holder makes the address order worth checking once miner 7's new entry joins the
  // list.
  auto* other = tranche->add_shares();
  other->set_miner_address(bech(9));
  other->set_share("5");
  other->set_released("0");
  putIntent(i);
  auto moved = reassignDrainShare(k(), ctx(), "i1", bech(1), bech(7));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, math::Int(200));  // floor(600 / 3): two slots still held
  v1::Intent after = *k().GetIntent(ctx(), "i1");
  const auto& shares = after.release_tranches(0).shares();
  ASSERT_EQ(shares.size(), 3);
  for (int n = 1; n < shares.size(); ++n) {
    EXPECT_LT(shares[n - 1].miner_address(), shares[n].miner_address());
  }
  for (const auto& s : shares) {
    if (s.miner_address() == bech(1)) {
      // 900 - 200. The 300 already released is not divided, only the 600 left.
      EXPECT_EQ(s.share(), "700");
    }
    if (s.miner_address() == bech(7)) {
      EXPECT_EQ(s.share(), "200");
    }
  }
  // A remaining of 2 over three parts moves nothing and writes nothing.
  for (auto& s : *after.mutable_release_tranches(0)->mutable_shares()) {
    if (s.miner_address() == bech(1)) {
      s.set_share("2");
      s.set_released("0");
    }
  }
  putIntent(after);
  clearEvents();
  moved = reassignDrainShare(k(), ctx(), "i1", bech(1), bech(7));
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->isZero());
  EXPECT_TRUE(events("korvel.storage.miner_drain_share_reassigned").empty());
}

TEST_F(DrainSettlementTest, DrainCompletesOnceNothingIsHeld) {
  v1::RepairTask pending = drainTaskOf(0, "5", 100);
  pending.set_status(std::string(kRepairPending));
  putTask(pending);
  ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {bech(1), pending.task_id()}));
  ASSERT_TRUE(CompleteDueMinerDrains(k(), ctx(), kNow));
  EXPECT_TRUE(miner(bech(1)).drain().active());  // a live task still waits

  // An expired task no longer holds the drain open, even with its index pair still present;
  // closing the drain clears the pair.
  pending.set_status(std::string(kRepairExpired));
  putTask(pending);
  ASSERT_TRUE(CompleteDueMinerDrains(k(), ctx(), kNow));
  v1::Miner m = miner(bech(1));
  EXPECT_FALSE(m.drain().active());
  EXPECT_EQ(m.status(), "exiting");
  // The 1000 wei of stake plus the unspent escrow.
  EXPECT_EQ(amount(m.stake()), wei("30000000000001000"));
  EXPECT_TRUE(keysUnder(kDrainTasksByMinerPrefix).empty());
  EXPECT_FALSE(*k().indexes().drainingMiners.has(ctx(), bech(1)));
  auto ev = events("korvel.storage.miner_drain_completed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(attr(ev[0], "refund_wei"), "30000000000000000");
  EXPECT_EQ(attr(ev[0], "status"), "exiting");
  // 604,800 seconds are seven days.
  EXPECT_EQ(attr(ev[0], "redeem_at_unix"), std::to_string(kNow + 604'800));
}

// Nothing stored is not enough: reserved bytes or a receipt of a deal not yet finalized keep
// the drain open.
TEST_F(DrainSettlementTest, ReservationsAndUnfinalizedReceiptsKeepTheDrainOpen) {
  v1::Miner m = miner(bech(1));
  m.set_reserved_bytes(1);
  putMiner(m);
  ASSERT_TRUE(CompleteDueMinerDrains(k(), ctx(), kNow));
  EXPECT_TRUE(miner(bech(1)).drain().active());

  // The reservation is cleared first, so that the receipt alone can hold the drain.
  m = miner(bech(1));
  m.set_reserved_bytes(0);
  putMiner(m);
  v1::Intent i = paidIntent("up", bech(0x70));
  i.set_status(std::string(kIntentCommitting));
  putIntent(i);
  append(receiptOf("up", 0, 0, bech(1), "ab", 1));
  // Guards the premise: this receipt adds nothing to stored_bytes, so a check of the byte counts
  // alone would close the drain too early.
  ASSERT_EQ(miner(bech(1)).stored_bytes(), 0u);
  ASSERT_TRUE(CompleteDueMinerDrains(k(), ctx(), kNow));
  EXPECT_TRUE(miner(bech(1)).drain().active());

  // The receipt stays, but its deal is now finalized with expired storage, so it no longer counts
  // as held.
  i.set_status(std::string(kIntentFinalized));
  i.set_storage_status(std::string(kStorageExpired));
  putIntent(i);
  ASSERT_TRUE(CompleteDueMinerDrains(k(), ctx(), kNow));
  EXPECT_FALSE(miner(bech(1)).drain().active());
}

TEST_F(DrainSettlementTest, StaleMemberIsDroppedFromTheSet) {
  // Miner 7 has no active drain, so its entry is stale; the sweep removes it and still succeeds.
  ASSERT_TRUE(k().indexes().drainingMiners.set(ctx(), bech(7)));
  ASSERT_TRUE(CompleteDueMinerDrains(k(), ctx(), kNow));
  EXPECT_FALSE(*k().indexes().drainingMiners.has(ctx(), bech(7)));
}

}  // namespace
}  // namespace korvel::storage::testing
