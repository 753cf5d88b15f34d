/*
 * These tests drive the delete-task store through SetDeleteTask, its three reads and the expiry
 * sweep, then check the raw keys left behind. Each put goes through the real setter, while direct
 * writes to the key-value store plant states the setter would not leave: index entries without a
 * record, records changed behind their index, bytes that do not decode. Expectations compare
 * hex-encoded index keys, task statuses and emitted events. The sweep takes its time as an
 * argument, so a test picks a value around the deadlines it filed.
 */
#include "x/storage/keeper/deals/delete_tasks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/deal_records.h"

namespace korvel::storage {
namespace {

using testing::bech;

// The intent id is derived from the task id, which lets a test predict the attributes of the
// expiry event from the task id alone. The deadline is stored as given, so zero and negative
// values reach SetDeleteTask unchanged.
v1::DeleteTask pendingTask(const std::string& id, const std::string& miner, int64_t deadline) {
  v1::DeleteTask t;
  t.set_task_id(id);
  t.set_intent_id("intent_" + id);
  t.set_miner_address(miner);
  t.set_shard_hash("hash-" + id);
  t.set_status(std::string(kDeleteTaskPending));
  t.set_created_at_unix(testing::kGenesisTime);
  t.set_deadline_unix(deadline);
  t.set_reward("0");
  return t;
}

class DeleteTaskTest : public testing::KeeperTest {
 protected:
  void put(const v1::DeleteTask& t) {
    auto r = SetDeleteTask(k(), ctx(), t);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::string status(const std::string& id) {
    auto t = GetDeleteTask(k(), ctx(), id);
    return t ? t->status() : "<none>";
  }
  std::vector<std::string> deadlineKeys() { return keysUnder(kDeleteTaskDeadlinePrefix); }
  std::vector<std::string> minerKeys() { return keysUnder(kMinerDeleteTaskPrefix); }
  static std::string hex(const Bytes& key) { return hexEncode(key); }
  // Events are read without being drained, so the result covers all sweeps run so far in a test
  // and not just the last one.
  std::vector<chain::Event> expiredEvents() {
    std::vector<chain::Event> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type == "korvel.storage.delete_expired") out.push_back(e);
    }
    return out;
  }
  // A failed sweep is reported here and returned as -1, which no caller can mistake for a count of
  // expired tasks.
  int64_t sweep(int64_t now, int64_t limit) {
    auto n = SweepExpiredDeleteTasks(k(), ctx(), now, limit);
    EXPECT_TRUE(n) << n.error().text();
    return n.value_or(-1);
  }

  const std::string m1_ = bech(1);
  const std::string m2_ = bech(2);
};

// One task is rewritten three times, changing one field at a time. Comparing the whole key list
// after a write proves both that the new entry exists and that the old one is gone.
TEST_F(DeleteTaskTest, IndexesFollowRewrites) {
  v1::DeleteTask t = pendingTask("t1", m1_, 500);
  put(t);
  EXPECT_EQ(minerKeys(), std::vector{hex(minerDeleteTaskKey(m1_, "t1"))});
  EXPECT_EQ(deadlineKeys(), std::vector{hex(deleteTaskDeadlineKey(500, "t1"))});

  t.set_miner_address(m2_);
  put(t);
  EXPECT_EQ(minerKeys(), std::vector{hex(minerDeleteTaskKey(m2_, "t1"))});

  t.set_deadline_unix(900);
  put(t);
  EXPECT_EQ(deadlineKeys(), std::vector{hex(deleteTaskDeadlineKey(900, "t1"))});

  // Completion takes the task out of the deadline index only; the miner's listing keeps it.
  t.set_status(std::string(kDeleteTaskCompleted));
  put(t);
  EXPECT_TRUE(deadlineKeys().empty());
  EXPECT_EQ(minerKeys(), std::vector{hex(minerDeleteTaskKey(m2_, "t1"))});
  EXPECT_EQ(status("t1"), kDeleteTaskCompleted);
}

// An entry needs both the pending status and a deadline above zero: pending with 1 is filed, while
// pending with 0 or -5 and expired with 10 are not.
TEST_F(DeleteTaskTest, OnlyPendingTasksWithADeadlineAreFiledByDeadline) {
  struct Case {
    std::string status;
    int64_t deadline;
    bool filed;
  };
  const std::vector<Case> cases = {
      {"pending", 1, true},   {"pending", 0, false},    {"pending", -5, false},
      {"expired", 10, false}, {"completed", 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.deadline));
    v1::DeleteTask t = pendingTask("t", m1_, c.deadline);
    t.set_status(c.status);
    put(t);
    EXPECT_EQ(deadlineKeys().size(), c.filed ? 1u : 0u);
    // The miner's index is written whatever the status, also for an empty miner.
    t.set_miner_address("");
    put(t);
    EXPECT_TRUE(kv().has(minerDeleteTaskKey("", "t")));
    EXPECT_FALSE(kv().has(minerDeleteTaskKey(m1_, "t")));
    t.set_miner_address(m1_);
    put(t);
    // An empty previous miner leaves its entry in place.
    EXPECT_TRUE(kv().has(minerDeleteTaskKey("", "t")));
    // SetDeleteTask will not clear this entry, so it is removed by hand. The completed status
    // written next drops any deadline entry, which leaves the next case an index without leftovers
    // although it reuses the id "t".
    kv().remove(minerDeleteTaskKey("", "t"));
    t.set_status(std::string(kDeleteTaskCompleted));
    put(t);
    ASSERT_TRUE(deadlineKeys().empty());
  }
}

// Four tasks give one of each situation: "a" is sound, "b" has index entries but no record, "c"
// belongs to the other miner and "d" does not decode. They are put out of order so that the
// results also show the ascending walk.
TEST_F(DeleteTaskTest, ReadsSkipWhatDoesNotDecodeOrIsGone) {
  put(pendingTask("b", m1_, 10));
  put(pendingTask("a", m1_, 10));
  put(pendingTask("c", m2_, 10));
  put(pendingTask("d", m1_, 10));
  kv().set(deleteTaskKey("d"), Bytes{0xff, 0xff});
  kv().remove(deleteTaskKey("b"));
  kv().set(minerDeleteTaskKey(m1_, "b"), Bytes{});  // index entry without a record

  EXPECT_FALSE(GetDeleteTask(k(), ctx(), "d"));
  EXPECT_FALSE(GetDeleteTask(k(), ctx(), "b"));

  std::vector<std::string> all;
  IterateDeleteTasks(k(), ctx(), [&](const v1::DeleteTask& t) {
    all.push_back(t.task_id());
    return false;
  });
  EXPECT_EQ(all, (std::vector<std::string>{"a", "c"}));

  std::vector<std::string> mine;
  IterateMinerDeleteTasks(k(), ctx(), m1_, [&](const v1::DeleteTask& t) {
    mine.push_back(t.task_id());
    return false;
  });
  EXPECT_EQ(mine, std::vector<std::string>{"a"});

  put(pendingTask("e", m1_, 10));
  mine.clear();
  IterateMinerDeleteTasks(k(), ctx(), m1_, [&](const v1::DeleteTask& t) {
    mine.push_back(t.task_id());
    // Returning true ends the walk. With "e" added the miner has two readable tasks, yet only "a"
    // is seen.
    return true;  // stops at the first
  });
  EXPECT_EQ(mine, std::vector<std::string>{"a"});
}

// Deadlines of 100 and 200 are due at time 200, while 201 is not, so the boundary is inclusive.
// The limit of 0 falls back to the default batch, which is why two tasks can expire in one call.
TEST_F(DeleteTaskTest, SweepExpiresDueTasksAtTheirDeadline) {
  put(pendingTask("due-early", m1_, 100));
  put(pendingTask("due-now", m2_, 200));
  put(pendingTask("later", m1_, 201));
  put(pendingTask("no-deadline", m1_, 0));

  EXPECT_EQ(sweep(200, 0), 2);
  EXPECT_EQ(status("due-early"), kDeleteTaskExpired);
  EXPECT_EQ(status("due-now"), kDeleteTaskExpired);
  EXPECT_EQ(status("later"), kDeleteTaskPending);
  EXPECT_EQ(status("no-deadline"), kDeleteTaskPending);
  EXPECT_EQ(deadlineKeys(), std::vector{hex(deleteTaskDeadlineKey(201, "later"))});
  // Expired tasks stay listed for their miner.
  EXPECT_TRUE(kv().has(minerDeleteTaskKey(m2_, "due-now")));
  EXPECT_EQ(expiredEvents(),
            (std::vector<chain::Event>{
                {"korvel.storage.delete_expired",
                 {{"task_id", "due-early"}, {"intent_id", "intent_due-early"}, {"miner", m1_}}},
                {"korvel.storage.delete_expired",
                 {{"task_id", "due-now"}, {"intent_id", "intent_due-now"}, {"miner", m2_}}},
            }));
  EXPECT_EQ(sweep(200, 0), 0);
}

// In deadline order the index holds "done" and "gone" at 10, "moved" at 20, "real" at 30 and
// "moved" again at 50. The first three no longer match a pending record with that deadline.
TEST_F(DeleteTaskTest, SweepDropsStaleEntriesWithoutCountingThem) {
  put(pendingTask("gone", m1_, 10));
  kv().remove(deleteTaskKey("gone"));
  v1::DeleteTask done = pendingTask("done", m1_, 10);
  put(done);
  done.set_status(std::string(kDeleteTaskCompleted));
  // Writing the encoded record directly skips the index upkeep, so the entry at 10 survives the
  // change to completed.
  kv().set(deleteTaskKey("done"), encodeRecord(done));  // record changed behind the index
  put(pendingTask("moved", m1_, 50));
  kv().set(deleteTaskDeadlineKey(20, "moved"), Bytes{});  // an old entry of a task now due at 50
  put(pendingTask("real", m1_, 30));
  kv().set(Bytes{kDeleteTaskDeadlinePrefix, 0x01}, Bytes{});  // malformed: passed over

  // Limit 1: the three stale entries before the real one do not use it up.
  EXPECT_EQ(sweep(100, 1), 1);
  EXPECT_EQ(status("real"), kDeleteTaskExpired);
  EXPECT_EQ(status("moved"), kDeleteTaskPending);
  EXPECT_EQ(status("done"), kDeleteTaskCompleted);
  EXPECT_EQ(deadlineKeys(), (std::vector{hex(deleteTaskDeadlineKey(50, "moved")),
                                         hex(Bytes{kDeleteTaskDeadlinePrefix, 0x01})}));
  EXPECT_EQ(expiredEvents().size(), 1u);

  // The entry at 50 does match its record, so this sweep expires "moved". The malformed key is
  // still there after both sweeps.
  EXPECT_EQ(sweep(100, 1), 1);
  EXPECT_EQ(status("moved"), kDeleteTaskExpired);
  EXPECT_EQ(deadlineKeys(), std::vector{hex(Bytes{kDeleteTaskDeadlinePrefix, 0x01})});
}

// A record that does not decode, ahead of good ones, is passed over by both walks.
TEST_F(DeleteTaskTest, WalksGoOnPastARecordThatDoesNotDecode) {
  // Two unreadable records in a row come first, so a walk that ended at a decoding failure, or
  // recovered from just one, would miss "c".
  put(pendingTask("a", m1_, 10));
  put(pendingTask("b", m1_, 10));
  put(pendingTask("c", m1_, 10));
  kv().set(deleteTaskKey("a"), Bytes{0xff, 0xff});
  kv().set(deleteTaskKey("b"), Bytes{0x0a, 0x05});  // a field cut short
  std::vector<std::string> all;
  IterateDeleteTasks(k(), ctx(), [&](const v1::DeleteTask& t) {
    all.push_back(t.task_id());
    return false;
  });
  EXPECT_EQ(all, std::vector<std::string>{"c"});
  std::vector<std::string> mine;
  IterateMinerDeleteTasks(k(), ctx(), m1_, [&](const v1::DeleteTask& t) {
    mine.push_back(t.task_id());
    return false;
  });
  EXPECT_EQ(mine, std::vector<std::string>{"c"});
}

TEST_F(DeleteTaskTest, SweepStopsAtTheLimitAndLeavesTheRest) {
  // Deadlines run from 100 for t00 to 169 for t69. The negative limit means 64, so the first sweep
  // ends with t63 at 163.
  for (int i = 0; i < 70; ++i) put(pendingTask(fmt::format("t{:02}", i), m1_, 100 + i));
  kv().set(deleteTaskDeadlineKey(164, "stale"), Bytes{});  // right after the 64th due task
  EXPECT_EQ(sweep(1000, -3), kDeleteTaskSweepLimit);
  EXPECT_EQ(status("t63"), kDeleteTaskExpired);
  EXPECT_EQ(status("t64"), kDeleteTaskPending);
  // The walk ended with the 64th expiry, before the stale entry behind it.
  EXPECT_TRUE(kv().has(deleteTaskDeadlineKey(164, "stale")));
  // Six tasks, t64 to t69, and the stale entry remain. The next sweep has a limit of 3 and still
  // expires t64, t65 and t66, since dropping the stale entry costs nothing.
  EXPECT_EQ(deadlineKeys().size(), 7u);
  EXPECT_EQ(sweep(1000, 3), 3);
  EXPECT_EQ(status("t66"), kDeleteTaskExpired);
  EXPECT_EQ(status("t67"), kDeleteTaskPending);
  EXPECT_FALSE(kv().has(deleteTaskDeadlineKey(164, "stale")));
}

}  // namespace
}  // namespace korvel::storage
