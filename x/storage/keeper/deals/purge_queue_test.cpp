/*
 * Runs the purge queue against the fixture's stores and checks what is left after each sweep. Most
 * cases queue ended deals with a known number of receipts, sweep once or twice, then compare
 * receipts, miner byte counts, delete tasks, progress counters and completion events. The deal
 * sizes are chosen around the per-block limits of 16 intents, 128 receipts and 64 envelopes, so
 * that one particular limit is the one that stops the sweep.
 */
#include "x/storage/keeper/deals/purge_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/deal_end_fixture.h"
#include "x/storage/keeper/deals/delete_tasks.h"

namespace korvel::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Adds builders for ended deals and their envelopes to the shared deal-end fixture.
class PurgeTest : public testing::DealEndTest {
 protected:
  void sweep() {
    auto r = SweepIntentPurges(k(), ctx());
    ASSERT_TRUE(r) << r.error().text();
  }
  // An ended deal whose receipts spread over the three miners.
  void ended(const std::string& id, int receipts) {
    v1::Intent i = testing::paidIntent(id, user_);
    putIntent(i);
    for (int s = 0; s < receipts; ++s) {
      // Six shards to a segment, with miners taken in turn: receipt 7 is segment 1, shard 1, on
      // miners_[1].
      append(testing::receiptOf(id, s / 6, s % 6, miners_[s % 3], hashOf(id, s), kShardSize));
    }
    // The status changes only after the receipts are appended to the paid intent; the deal is
    // queued last, as an ended one.
    i.set_status(std::string(kIntentTerminated));
    i.set_storage_status(std::string(kStorageDeleted));
    putIntent(i);
    EnqueueIntentPurge(k(), ctx(), id);
  }
  int receiptsOf(const std::string& id) {
    int n = 0;
    EXPECT_TRUE(k().IterateIntentReceipts(ctx(), id, [&](const v1::MinerReceipt&) {
      ++n;
      // Returning false keeps the walk going, so the count covers all the intent's receipts.
      return false;
    }));
    return n;
  }
  void envelopes(const std::string& intentId, int n) {
    for (int e = 0; e < n; ++e) {
      v1::KeyEnvelope env;
      // Padding to three digits makes the ids sort by number, with 002 before 010.
      env.set_envelope_id(fmt::format("env_{}_{:03}", intentId, e));
      env.set_intent_id(intentId);
      rs_.envelopes[env.envelope_id()] = env;
    }
  }
};

TEST_F(PurgeTest, QueueEntryKeepsItsProgressAndIsWalkedByIntentId) {
  EnqueueIntentPurge(k(), ctx(), "intent_b");
  // Three big-endian counters, 5, 4 and 3, stand in for a purge already under way. The second
  // enqueue must leave them alone.
  kv().set(purgeProgressKey("intent_b"),
           Bytes{0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3});
  EnqueueIntentPurge(k(), ctx(), "intent_b");
  EXPECT_EQ(purgeProgress(k(), ctx(), "intent_b"), (PurgeProgress{5, 4, 3}));
  EnqueueIntentPurge(k(), ctx(), "intent_a");
  EXPECT_EQ(kv().get(purgeProgressKey("intent_a")), Bytes(24, 0));
  EnqueueIntentPurge(k(), ctx(), "intent_c");
  // intent_a was queued after intent_b but comes first, and the limit of 2 cuts off intent_c.
  EXPECT_THAT(pendingPurgeIntents(k(), ctx(), 2), ElementsAre("intent_a", "intent_b"));
  // A value of the wrong length loses the counters but not the place in the queue, since pending
  // looks at the key alone.
  kv().set(purgeProgressKey("intent_c"), Bytes{1, 2, 3});
  EXPECT_EQ(purgeProgress(k(), ctx(), "intent_c"), PurgeProgress{});
  EXPECT_TRUE(IntentPurgePending(k(), ctx(), "intent_c"));
  EXPECT_FALSE(IntentPurgePending(k(), ctx(), "intent_d"));
}

// Five receipts against limits of 5, 4 and 0. Only the exact fit reports nothing more, and the
// limit of 4 ends on shard 3.
TEST_F(PurgeTest, CollectReportsMoreOnlyWhenAnotherReceiptExists) {
  ended("intent_a", 5);
  auto all = collectIntentReceipts(k(), ctx(), "intent_a", 5);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->items.size(), 5u);
  EXPECT_FALSE(all->more);
  auto some = collectIntentReceipts(k(), ctx(), "intent_a", 4);
  EXPECT_TRUE(some->more);
  EXPECT_EQ(some->items.back().shard_index(), 3);
  auto none = collectIntentReceipts(k(), ctx(), "intent_a", 0);
  EXPECT_TRUE(none->items.empty());
  EXPECT_TRUE(none->more);
}

// Three receipts give each of the three miners one shard, so a single sweep must bring all their
// byte counts to zero.
TEST_F(PurgeTest, PurgedReceiptBecomesADeleteTaskAndReleasesTheMinersBytes) {
  ended("intent_a", 3);
  EXPECT_EQ(miner(miners_[0]).used_bytes(), uint64_t(kShardSize));
  sweep();
  EXPECT_EQ(receiptsOf("intent_a"), 0);
  for (const auto& m : miners_) {
    EXPECT_EQ(miner(m).used_bytes(), 0u);
    EXPECT_EQ(miner(m).stored_bytes(), 0u);
  }
  // Segment 0, shard 1 was placed on miners_[1], which the task must name.
  auto task = GetDeleteTask(k(), ctx(), "intent_a:0:1");
  ASSERT_TRUE(task);
  const int64_t now = ctx().blockTimeUnix();
  EXPECT_EQ(task->intent_id(), "intent_a");
  EXPECT_EQ(task->miner_address(), miners_[1]);
  EXPECT_EQ(task->segment_index(), 0);
  EXPECT_EQ(task->shard_index(), 1);
  EXPECT_EQ(task->shard_hash(), hashOf("intent_a", 1));
  EXPECT_EQ(task->shard_cid(), "cid-" + hashOf("intent_a", 1));
  EXPECT_EQ(task->status(), kDeleteTaskPending);
  EXPECT_EQ(task->reason(), "");
  EXPECT_EQ(task->created_at_unix(), now);
  EXPECT_EQ(task->deadline_unix(), now + 604800);
  EXPECT_EQ(task->completed_at_unix(), 0);
  EXPECT_FALSE(IntentPurgePending(k(), ctx(), "intent_a"));
  auto done = events("korvel.storage.purge_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(attrs(done[0]), (Pairs{{"intent_id", "intent_a"},
                                   {"receipts", "3"},
                                   {"delete_tasks", "3"},
                                   {"envelopes", "0"}}));
}

// One of the two slots already has a completed task. Both receipts go, but the event counts just
// one new task and the old status survives.
TEST_F(PurgeTest, AnExistingTaskIsNotIssuedTwice) {
  ended("intent_a", 2);
  v1::DeleteTask old;
  old.set_task_id("intent_a:0:0");
  old.set_miner_address(miners_[0]);
  old.set_status("completed");
  ASSERT_TRUE(SetDeleteTask(k(), ctx(), old));
  sweep();
  EXPECT_EQ(GetDeleteTask(k(), ctx(), "intent_a:0:0")->status(), "completed");
  EXPECT_EQ(*events("korvel.storage.purge_completed")[0].find("delete_tasks"), "1");
  EXPECT_EQ(receiptsOf("intent_a"), 0);
}

TEST_F(PurgeTest, ReceiptsOfAnExpiredDealLeaveStoredBytesAlone) {
  ended("intent_a", 3);
  v1::Miner m = miner(miners_[0]);
  m.set_stored_bytes(5000);  // held for other deals; this one's bytes were switched off already
  putMiner(m);
  ASSERT_TRUE(k().adjustIntentStoredBytes(ctx(), "intent_a", false));
  // Read after the deal's bytes were switched off, so any further drop in the sweep would be a
  // second subtraction. Used bytes must still fall to zero.
  const uint64_t stored = miner(miners_[0]).stored_bytes();
  sweep();
  EXPECT_EQ(miner(miners_[0]).stored_bytes(), stored);
  EXPECT_EQ(miner(miners_[0]).used_bytes(), 0u);
}

TEST_F(PurgeTest, ReceiptBudgetIsSharedAcrossTheQueue) {
  ended("intent_a", 130);
  ended("intent_b", 5);
  sweep();
  // 130 receipts less the budget of 128 leaves 2, and nothing remains for intent_b in this sweep.
  EXPECT_EQ(receiptsOf("intent_a"), 2);
  EXPECT_EQ(receiptsOf("intent_b"), 5);
  EXPECT_EQ(purgeProgress(k(), ctx(), "intent_a"), (PurgeProgress{128, 128, 0}));
  EXPECT_THAT(events("korvel.storage.purge_completed"), IsEmpty());
  sweep();
  EXPECT_EQ(receiptsOf("intent_a"), 0);
  EXPECT_EQ(receiptsOf("intent_b"), 0);
  EXPECT_THAT(pendingPurgeIntents(k(), ctx(), 16), IsEmpty());
  auto done = events("korvel.storage.purge_completed");
  ASSERT_EQ(done.size(), 2u);
  // The total spans both sweeps, 128 and then 2, which shows that the counters were carried over.
  EXPECT_EQ(*done[0].find("receipts"), "130");
  EXPECT_EQ(*done[1].find("intent_id"), "intent_b");
}

// At most 16 queued intents are taken up per block, in intent id order.
TEST_F(PurgeTest, SixteenIntentsABlock) {
  // Eighteen receipts are far below the receipt budget, so the limit on intents is what stops the
  // sweep. The two-digit numbers keep id order equal to creation order.
  for (int n = 0; n < 18; ++n) ended(fmt::format("intent_{:02}", n), 1);
  sweep();
  EXPECT_EQ(events("korvel.storage.purge_completed").size(), 16u);
  EXPECT_THAT(pendingPurgeIntents(k(), ctx(), 16), ElementsAre("intent_16", "intent_17"));
  EXPECT_EQ(receiptsOf("intent_16"), 1);
  sweep();
  EXPECT_THAT(pendingPurgeIntents(k(), ctx(), 16), IsEmpty());
}

TEST_F(PurgeTest, EnvelopeBudgetHoldsAnEntryUntilALaterBlock) {
  ended("intent_a", 1);
  envelopes("intent_a", 70);
  ended("intent_b", 1);
  // Drops calls recorded during setup, so the first deletion found below belongs to the sweep.
  rs_.calls.clear();
  sweep();
  // Of 70 envelopes the budget removes 64 and leaves 6, while the only receipt is already purged.
  EXPECT_EQ(rs_.envelopes.size(), 6u);
  EXPECT_EQ(callsNamed("DeleteKeyEnvelope").front(), "DeleteKeyEnvelope(env_intent_a_000)");
  EXPECT_EQ(purgeProgress(k(), ctx(), "intent_a"), (PurgeProgress{1, 1, 64}));
  // The envelope budget is spent: intent_b waits although receipt budget is left.
  EXPECT_EQ(receiptsOf("intent_b"), 1);
  // The last 6 envelopes go, and enough of both budgets is left to finish intent_b in the same
  // sweep.
  sweep();
  EXPECT_TRUE(rs_.envelopes.empty());
  EXPECT_THAT(pendingPurgeIntents(k(), ctx(), 16), IsEmpty());
  auto done = events("korvel.storage.purge_completed");
  ASSERT_EQ(done.size(), 2u);
  // 70 is the stored 64 plus the 6 of this sweep; the receipt and its task were counted in the
  // first.
  EXPECT_EQ(attrs(done[0]), (Pairs{{"intent_id", "intent_a"},
                                   {"receipts", "1"},
                                   {"delete_tasks", "1"},
                                   {"envelopes", "70"}}));
}

// An error from the session keeper must come out of the sweep with its text unchanged, not be
// skipped over.
TEST_F(PurgeTest, AnEnvelopeFailureFailsTheStep) {
  ended("intent_a", 1);
  envelopes("intent_a", 1);
  rs_.script["DeleteKeyEnvelope"] = [](const chain::Context&) -> Result<void> {
    return fail(Error("envelope store broke"));
  };
  auto r = SweepIntentPurges(k(), ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "envelope store broke");
}

}  // namespace
}  // namespace korvel::storage
