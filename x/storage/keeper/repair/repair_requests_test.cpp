/*
 * Exercises both ways a repair task opens against one prepared deal: a manual request, which has
 * to match the receipt committed for its slot, and a storage-proof timeout, which is counted per
 * slot and opens a paying task at a configured minimum. The manual cases check that a refusal
 * writes no task record and that an accepted request takes its hash and size from the receipt. The
 * timeout cases follow the stored counter beside the task, because the counter can rise while no
 * task is opened or changed.
 */
#include "x/storage/keeper/repair/repair_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/repair/repair_fixture.h"
#include "x/storage/types/limits.h"

namespace korvel::storage::testing {
namespace {

using ::testing::HasSubstr;

class RequestRepairTest : public RepairTest {
 protected:
  // Six holders give the valid shard range [0,6) that the refusal messages quote. The hash of
  // segment 0, shard 0 is kept because a request naming another hash for that slot is refused.
  RequestRepairTest() {
    deal("i1", {bech(1), bech(2), bech(3), bech(4), bech(5), bech(6)}, 1000);
    hash_ = shardHashOf("i1", 0, 1000);
  }
  // Returns a request that would be accepted for slot i1:0:0, signed by the intent's owner. Tests
  // change single fields of it, so a refusal can be traced to the changed field.
  v1::MsgRequestRepair request() {
    v1::MsgRequestRepair m;
    m.set_signer(bech(0x70));
    m.set_intent_id("i1");
    m.set_shard_index(0);
    m.set_shard_hash(hash_);
    return m;
  }
  std::string hash_;
};

TEST_F(RequestRepairTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(v1::MsgRequestRepair&)> edit;
    const char* want;
  };
  // Each case spoils one field of an otherwise valid request, so the text shows which check
  // refused it. A negative segment gets the shard range message, although shard index 0 is itself
  // in range. Segment 1 passes the range check and fails later, since nothing is committed there.
  // The reason "proof_timeout" is refused because it belongs to the automatic path.
  const std::vector<Case> cases = {
      {"signer", [](auto& m) { m.set_signer("nope"); }, "invalid signer"},
      {"intent", [](auto& m) { m.set_intent_id("none"); }, "intent not found"},
      {"shard range", [](auto& m) { m.set_shard_index(6); },
       "shard index 6 out of range [0,6): invalid request"},
      {"negative segment", [](auto& m) { m.set_segment_index(-1); },
       "shard index 0 out of range [0,6)"},
      {"identity", [](auto& m) { m.clear_shard_hash(); }, "shard hash or cid is required"},
      {"reason", [](auto& m) { m.set_reason("proof_timeout"); },
       "unknown repair reason proof_timeout"},
      {"uncommitted", [](auto& m) { m.set_segment_index(1); }, "no stored copy of this shard"},
      {"stranger", [](auto& m) { m.set_signer(bech(0x33)); },
       "only the intent owner or the miner holding this shard may request a repair"},
      {"hash", [](auto& m) { m.set_shard_hash("0Xab"); },
       "requested shard hash does not match the committed receipt"},
      {"cid", [](auto& m) { m.set_shard_cid("other"); },
       "requested shard cid does not match the committed receipt"},
      {"size", [](auto& m) { m.set_shard_size(500); },
       "requested shard size does not match the committed receipt"},
  };
  for (const auto& c : cases) {
    v1::MsgRequestRepair m = request();
    c.edit(m);
    auto r = RequestRepair(k(), ctx(), m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.want)) << c.name;
  }
  // A refusal must come before the first write: after all the cases no record exists under the
  // task prefix.
  EXPECT_TRUE(keysUnder(kRepairTaskPrefix).empty());
}

// The request itself is valid, so the intent's status alone causes the refusal. Each round
// overwrites the status left by the round before.
TEST_F(RequestRepairTest, EndedIntentsTakeNoRepair) {
  for (std::string_view status : {kIntentTerminated, kIntentExpired}) {
    v1::Intent i = *k().GetIntent(ctx(), "i1");
    i.set_status(std::string(status));
    putIntent(i);
    auto r = RequestRepair(k(), ctx(), request());
    ASSERT_FALSE(r) << status;
    EXPECT_TRUE(r.error().is(ErrInvalidIntentState)) << status;
    EXPECT_EQ(r.error().text(),
              fmt::format("intent status {}: intent is not in a valid state for this operation",
                          status));
  }
  EXPECT_TRUE(keysUnder(kRepairTaskPrefix).empty());
}

TEST_F(RequestRepairTest, OpensAManualTaskFromTheReceipt) {
  v1::MsgRequestRepair m = request();
  // Upper-case digits behind a "0x" prefix still match the receipt. The task then stores the
  // receipt's own spelling, not the one sent, so later comparisons see one form.
  std::string upper = hash_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  m.set_shard_hash("0x" + upper);
  m.set_signer(bech(1));  // the holder may ask too
  auto r = RequestRepair(k(), ctx(), m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->task_id(), "i1:0:0");
  EXPECT_EQ(r->status(), "open");
  v1::RepairTask t = task("i1:0:0");
  EXPECT_EQ(t.shard_hash(), hash_);
  EXPECT_EQ(t.shard_cid(), "cid-" + hash_);
  EXPECT_EQ(t.shard_size(), 1000);
  EXPECT_EQ(t.reason(), "missing_shard");
  // With no deadline set by the test, the default of 259200 seconds (three days) applies, and the
  // index entry carries the same time because an open task has no claim deadline to bring it
  // forward.
  EXPECT_EQ(t.deadline_unix(), kNow + 259'200);
  EXPECT_EQ(t.proof_leaf_size(), 1024);
  EXPECT_THAT(deadlineEntries(), ::testing::ElementsAre(std::pair{kNow + 259'200, "i1:0:0"}));
  // A slot has a single task id, so a second request while the first task is live is refused
  // instead of overwriting it.
  auto again = RequestRepair(k(), ctx(), m);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), HasSubstr("repair task i1:0:0 is already open"));
}

// With neither hash nor cid in the receipt there is nothing to hold the requested cid against, so
// it is accepted and stored. The expected hash falls back to the sector commitment "sc1".
TEST_F(RequestRepairTest, CidOnlyRequestForAReceiptWithoutCid) {
  v1::MinerReceipt r = receiptOf("i1", 0, 1, bech(2), "", 0);
  r.clear_shard_cid();
  r.set_sector_commitment("sc1");
  append(r);
  v1::MsgRequestRepair m = request();
  m.set_shard_index(1);
  m.clear_shard_hash();
  m.set_shard_cid("mine");
  m.set_shard_size(500);
  clearEvents();
  auto resp = RequestRepair(k(), ctx(), m);
  ASSERT_TRUE(resp) << resp.error().text();
  v1::RepairTask t = task("i1:0:1");
  EXPECT_EQ(t.shard_hash(), "sc1");
  EXPECT_EQ(t.shard_cid(), "mine");
  // The receipt's size of 0 is stored, not the 500 asked for: an unknown size in the receipt does
  // not refuse the request, nor does the request fill it in.
  EXPECT_EQ(t.shard_size(), 0);
  auto ev = events("korvel.storage.request_repair");
  ASSERT_EQ(ev.size(), 1u);
  // The event repeats the hash as requested, here empty, while the task holds "sc1".
  EXPECT_EQ(attr(ev[0], "shard_hash"), "");
}

// Builds a timed-out storage challenge for segment 0 of the intent. Its leaf size of 1024 is what
// the automatic task is later expected to carry.
v1::Challenge timeoutOf(const std::string& intent, int32_t shard) {
  v1::Challenge c;
  c.set_intent_id(intent);
  c.set_segment_id(0);
  c.set_shard_index(shard);
  c.set_shard_hash("h");
  c.set_shard_size(1000);
  c.set_leaf_size(1024);
  return c;
}

TEST_F(RequestRepairTest, TimeoutsOpenAnAutomaticTaskAtTheMinimum) {
  // A repair reward of 0 is not positive, so the task must be paid with the proof reward of 5.
  setParamsWith([](v1::Params& p) {
    p.set_auto_repair_min_failures(3);
    p.set_repair_reward("0");
    p.set_proof_reward("5");
  });
  // Two timeouts stay below the minimum of 3 and are only counted; the third call opens the task
  // and reports a count of 3 in its event.
  for (int n = 0; n < 2; ++n)
    ASSERT_TRUE(maybeScheduleRepair(k(), ctx(), timeoutOf("i1", 2), kNow));
  EXPECT_FALSE(k().GetRepairTask(ctx(), "i1:0:2"));
  ASSERT_TRUE(maybeScheduleRepair(k(), ctx(), timeoutOf("i1", 2), kNow));
  v1::RepairTask t = task("i1:0:2");
  EXPECT_EQ(t.status(), "pending");
  EXPECT_EQ(t.reason(), "proof_timeout");
  EXPECT_EQ(t.reward(), "5");
  EXPECT_EQ(t.proof_leaf_size(), 1024);
  auto ev = events("korvel.storage.repair_task_created");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(attr(ev[0], "proof_timeouts"), "3");
  // A live paying task stays; the counter keeps rising.
  ASSERT_TRUE(maybeScheduleRepair(k(), ctx(), timeoutOf("i1", 2), kNow + 9));
  EXPECT_EQ(task("i1:0:2").created_at_unix(), kNow);
  auto raw = kv().get(RepairShardFailureKey("i1", 0, 2));
  ASSERT_TRUE(raw);
  // Byte 7 is the low byte of a big-endian 64-bit counter, so 4 here means the last timeout was
  // counted although the task was left alone.
  EXPECT_EQ((*raw)[7], 4);
}

// A live task blocks the automatic one only if it pays. This one is claimed but has reward "0", so
// the timeout replaces it, and the new task starts as pending with no assignee.
TEST_F(RequestRepairTest, AutomaticTaskReplacesAZeroRewardManualOne) {
  v1::RepairTask manual = taskOf("i1", 0, kRepairMissingShard, kRepairClaimed);
  manual.set_assignee(bech(9));
  manual.set_reward("0");
  putTask(manual);
  ASSERT_TRUE(maybeScheduleRepair(k(), ctx(), timeoutOf("i1", 0), kNow));
  v1::RepairTask t = task("i1:0:0");
  EXPECT_EQ(t.status(), "pending");
  EXPECT_EQ(t.assignee(), "");
  EXPECT_EQ(t.reward(), "1000000000000000000");
}

// A retrieval probe returns before counting, so its counter key must be absent. This is checked
// first because the second call, a storage timeout, creates that key. An expired storage status
// stops the task but not the count.
TEST_F(RequestRepairTest, ProbesAndIntentsOutOfRewardsOpenNothing) {
  v1::Challenge probe = timeoutOf("i1", 0);
  probe.set_proof_type("retrieval-probe-v1");
  ASSERT_TRUE(maybeScheduleRepair(k(), ctx(), probe, kNow));
  EXPECT_FALSE(kv().get(RepairShardFailureKey("i1", 0, 0)));
  v1::Intent i = *k().GetIntent(ctx(), "i1");
  i.set_storage_status("expired");
  putIntent(i);
  ASSERT_TRUE(maybeScheduleRepair(k(), ctx(), timeoutOf("i1", 0), kNow));
  EXPECT_TRUE(kv().get(RepairShardFailureKey("i1", 0, 0)));
  EXPECT_FALSE(k().GetRepairTask(ctx(), "i1:0:0"));
}

}  // namespace
}  // namespace korvel::storage::testing
