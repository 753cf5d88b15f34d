/*
 * Drives RepairExecutor against a fake network and a fake clock, from single decisions to a whole
 * repair. The fixture registers one active miner, and each test adds tasks, receipts or scripted
 * failures to the network before it calls the executor. Scheduling tests put their own runTask in
 * place of the real work, so they can hold a worker or choose its result; the later ones run the
 * real claim and completion. Cool-downs follow the fake clock, which a test moves by hand, while
 * waitIdle() and the condition variables wait in real time.
 */
#include "cmd/korvel-miner/repair/repair_executor.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "cmd/korvel-miner/chain_access/tx_errors.h"
#include "cmd/korvel-miner/repair/repair_test_support.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_network.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

using namespace repairtest;
using namespace std::chrono_literals;
using korvel::testing::BroadcastScript;
using korvel::testing::FakeNetwork;
namespace pb = ::korvel::storage::v1;

constexpr uint64_t kGiB = 1ull << 30;

class RepairExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    miner_ = makeMiner(net_.gatewayUrl(), dir_.path(), clock_);
    net_.addAccount(miner_->address(), 5, 0);
    miner_->setChain(std::make_shared<ChainQueryClient>(net_.chainRpcUrl()));
    miner_->tx().setChain(miner_->chain());
    pb::Miner rec;
    rec.set_miner_address(miner_->address());
    rec.set_status("active");
    rec.set_endpoint("http://93.184.216.34:8080");
    // The assignment weight derives from this record; the 11 GiB task in ChoiceRules is meant to
    // exceed it.
    rec.set_capacity_bytes(10 * kGiB);
    net_.setMiner(rec);
  }

  // The zero interval and task timeout are replaced by the defaults of 2 and 10 minutes when the
  // executor normalizes them.
  RepairSettings settings(int64_t concurrency = 2, int64_t minReward = 0) const {
    return RepairSettings{true, 0ns, concurrency, math::Int(minReward), 0ns};
  }
  RepairSeams seams() {
    RepairSeams s;
    s.clock = &clock_;
    // Reads free_ at each call, so a test can change the disk between two judgements on the same
    // executor. An empty free_ makes the read itself fail.
    s.freeSpace = [this](const std::string&) -> Result<uint64_t> {
      if (!free_) return fail("statfs failed");
      return *free_;
    };
    s.guarded = &holders_.client;
    return s;
  }
  // Passes every rule of wantRepairTask() as it stands: the indexes are zero and no deadline,
  // drain miner or assignee is set. A test can then spoil one field at a time.
  pb::RepairTask task(const std::string& id, int64_t size = 5000) const {
    pb::RepairTask t;
    t.set_task_id(id);
    t.set_intent_id(kIntent);
    t.set_shard_hash("ab");
    t.set_shard_size(size);
    t.set_reason("missing_shard");
    t.set_status("pending");
    t.set_reward("10");
    return t;
  }
  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch())
        .count();
  }

  // Members are destroyed in reverse order, so miner_ goes first, ahead of the directory, clock
  // and network it was built from.
  FakeNetwork net_;
  FakeClock clock_;
  testdir::TempDir dir_;
  Holders holders_;
  std::optional<uint64_t> free_ = 100 * kGiB;
  std::unique_ptr<Miner> miner_;
};

TEST_F(RepairExecutorTest, ChoiceRules) {
  RepairExecutor ex(*miner_, settings(), seams());
  using Edit = std::function<void(pb::RepairTask&)>;
  // Each row changes one field of an acceptable task, so a refusal points to that field. The two
  // deadline rows pin the boundary: one second ago is refused, the current second is accepted. The
  // hex rows check that both spellings of the miner's own address are recognised.
  const struct {
    const char* name;
    Edit edit;
    bool want;
  } cases[] = {
      {"plain", [](pb::RepairTask&) {}, true},
      {"drain reason", [](pb::RepairTask& t) { t.set_reason("miner_drain"); }, true},
      {"proof timeout", [](pb::RepairTask& t) { t.set_reason("proof_timeout"); }, true},
      {"unavailable", [](pb::RepairTask& t) { t.set_reason("unavailable_miner"); }, true},
      {"other reason", [](pb::RepairTask& t) { t.set_reason("whim"); }, false},
      {"claimed", [](pb::RepairTask& t) { t.set_status("claimed"); }, false},
      {"no intent", [](pb::RepairTask& t) { t.set_intent_id(""); }, false},
      {"no hash", [](pb::RepairTask& t) { t.set_shard_hash(""); }, false},
      {"zero size", [](pb::RepairTask& t) { t.set_shard_size(0); }, false},
      {"negative shard", [](pb::RepairTask& t) { t.set_shard_index(-1); }, false},
      {"negative segment", [](pb::RepairTask& t) { t.set_segment_index(-1); }, false},
      {"zero reward", [](pb::RepairTask& t) { t.set_reward("0"); }, false},
      {"no reward", [](pb::RepairTask& t) { t.set_reward(""); }, false},
      {"deadline passed", [this](pb::RepairTask& t) { t.set_deadline_unix(now() - 1); }, false},
      {"deadline now", [this](pb::RepairTask& t) { t.set_deadline_unix(now()); }, true},
      {"own drain", [this](pb::RepairTask& t) { t.set_drain_miner_address(miner_->address()); },
       false},
      {"own drain, hex",
       [this](pb::RepairTask& t) { t.set_drain_miner_address(miner_->addressHex()); }, false},
      {"other's drain", [](pb::RepairTask& t) { t.set_drain_miner_address("0xabc"); }, true},
      {"assignee self", [this](pb::RepairTask& t) { t.set_assignee(miner_->addressHex()); }, false},
      {"too big for the weight", [](pb::RepairTask& t) { t.set_shard_size(11 * kGiB); }, false},
  };
  for (const auto& c : cases) {
    // Edits write into the task, so each row needs a fresh one.
    pb::RepairTask t = task("t1");
    c.edit(t);
    EXPECT_EQ(ex.wantRepairTask(Context(), t), c.want) << c.name;
  }
}

TEST_F(RepairExecutorTest, MinimumRewardAndFreeDisk) {
  // A minimum of 5 must accept 5 itself and refuse 4.
  RepairExecutor five(*miner_, settings(2, 5), seams());
  pb::RepairTask t = task("t1");
  t.set_reward("5");
  EXPECT_TRUE(five.wantRepairTask(Context(), t));
  t.set_reward("4");
  EXPECT_FALSE(five.wantRepairTask(Context(), t));

  RepairExecutor ex(*miner_, settings(), seams());
  pb::RepairTask d = task("t2", 5000);
  // Twice the shard's 5000 bytes is the least that passes; one byte less is refused.
  free_ = 10'000;
  EXPECT_TRUE(ex.wantRepairTask(Context(), d)) << "exactly twice";
  free_ = 9'999;
  EXPECT_FALSE(ex.wantRepairTask(Context(), d));
  free_ = std::nullopt;
  EXPECT_FALSE(ex.wantRepairTask(Context(), d)) << "failed read";

  // The disk guard's reserve is not counted as free for a repair.
  miner_->setDisk(std::make_shared<DiskGuard>(dir_.path(), 1000, diskFreeBytes));
  // With 1000 bytes in reserve, 10999 leaves 9999 usable and 11000 leaves exactly the 10000
  // needed.
  free_ = 10'999;
  EXPECT_FALSE(ex.wantRepairTask(Context(), d));
  free_ = 11'000;
  EXPECT_TRUE(ex.wantRepairTask(Context(), d));
}

// The task is acceptable throughout; each refusal comes from the miner's own record or from a
// failed chain read.
TEST_F(RepairExecutorTest, OwnRecordDecides) {
  RepairExecutor ex(*miner_, settings(), seams());
  auto rec = net_.miner(miner_->address()).value();
  rec.mutable_drain()->set_active(true);
  net_.setMiner(rec);
  EXPECT_FALSE(ex.wantRepairTask(Context(), task("t1"))) << "draining";
  // The drain is lifted first, so the next refusal can only come from the status.
  rec.mutable_drain()->set_active(false);
  rec.set_status("jailed");
  net_.setMiner(rec);
  EXPECT_FALSE(ex.wantRepairTask(Context(), task("t1"))) << "not eligible";

  LogCapture logs;
  // The reason for the refusal shows only in the log, since wantRepairTask() returns a plain false
  // on a failed read.
  net_.failAbci("/korvel.storage.v1.Query/Miner", 5, "boom", 1);
  EXPECT_FALSE(ex.wantRepairTask(Context(), task("t9")));
  EXPECT_TRUE(logs.contains("repair: read own miner record: "));
  EXPECT_TRUE(logs.contains("(skipping task t9)"));
  // The own record is read before the params, so this log line also shows that the earlier failure
  // is spent. The record is still jailed, but eligibility is judged only after both reads.
  net_.failAbci("/korvel.storage.v1.Query/Params", 5, "boom", 1);
  EXPECT_FALSE(ex.wantRepairTask(Context(), task("t8")));
  EXPECT_TRUE(logs.contains("repair: read chain params: "));
}

TEST_F(RepairExecutorTest, CandidatesPageOnAndStopAtTruncation) {
  // Two full pages of 200 and a last one of 50, so the walk must ask at offsets 0, 200 and 400.
  for (int i = 0; i < 450; ++i) net_.addRepairTask(task(fmt::format("t{:04}", i)));
  // Must not be listed: the query asks for pending tasks, and without that filter 451 would come
  // back.
  pb::RepairTask done = task("t9999");
  done.set_status("completed");
  net_.addRepairTask(done);
  RepairExecutor ex(*miner_, settings(), seams());
  auto all = ex.fetchRepairCandidates(Context());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->size(), 450u);
  EXPECT_EQ(all->front().task_id(), "t0000");
  EXPECT_EQ(all->back().task_id(), "t0449");

  // The node gives up at the second page: that page still counts, the third is not read.
  net_.truncateRepairScanAt(200);
  LogCapture logs;
  // Truncation is a partial success: the tasks gathered so far are returned and the log tells that
  // more are waiting.
  auto cut = ex.fetchRepairCandidates(Context());
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(cut->size(), 400u);
  EXPECT_EQ(cut->back().task_id(), "t0399");
  EXPECT_TRUE(logs.contains(
      "repair: node truncated the task scan at offset 200; the rest wait for the next poll"));
  net_.truncateRepairScanAt(0);

  // The first page fails, hence offset 0 in the message; unlike truncation, this fails the whole
  // fetch.
  net_.failAbci("/korvel.storage.v1.Query/RepairTasks", 5, "node busy", 1);
  auto failed = ex.fetchRepairCandidates(Context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("query repair tasks at offset 0: "))
      << failed.error().message();
}

// Two slots for three tasks: "c" can start only after a worker has freed its slot and its wake has
// brought another scan.
TEST_F(RepairExecutorTest, ConcurrencyTwoWithThreeTasksAndWake) {
  for (const char* id : {"a", "b", "c"}) net_.addRepairTask(task(id));
  // Declared before the executor, whose destructor waits for workers that still use these.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> release;
  std::vector<std::string> started;
  RepairSeams s = seams();
  // Each worker reports its start and then blocks until its id is released. Marking the task
  // completed on the network keeps the scan after the wake from taking it again.
  s.runTask = [&](const Context&, const pb::RepairTask& t) -> Result<void> {
    std::unique_lock lock(mu);
    started.push_back(t.task_id());
    cv.notify_all();
    cv.wait(lock, [&] { return release.contains(t.task_id()); });
    pb::RepairTask done = t;
    done.set_status("completed");
    net_.addRepairTask(done);
    return {};
  };
  RepairExecutor ex(*miner_, settings(2), s);
  std::stop_source stop;
  std::thread loop([&] { ex.run(Context(stop.get_token())); });
  // These ten seconds are real time; the fake clock plays no part in the wait.
  auto waitStarted = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started.size() >= n; });
  };
  ASSERT_TRUE(waitStarted(2));
  // The count is steady here: ids enter the set before their threads start, and both workers are
  // blocked until released.
  EXPECT_EQ(ex.inFlightCount(), 2u);
  {
    std::lock_guard lock(mu);
    // The two workers run side by side: either may reach its first step first.
    EXPECT_EQ(std::set<std::string>(started.begin(), started.end()),
              (std::set<std::string>{"a", "b"}));
    release.insert("a");
    cv.notify_all();
  }
  // No tick comes (the clock stands still): only the finished worker's wake starts a scan.
  ASSERT_TRUE(waitStarted(3));
  {
    std::lock_guard lock(mu);
    // By now "a" is completed and "b" still in flight, which leaves "c" as the one task to start.
    EXPECT_EQ(started.back(), "c");
    // The replaced runTask ignores its context, so stopping the loop would not end these workers;
    // they must be released.
    release.insert("b");
    release.insert("c");
    cv.notify_all();
  }
  stop.request_stop();
  loop.join();
  EXPECT_TRUE(ex.waitIdle(10s));
}

TEST_F(RepairExecutorTest, AFullExecutorReadsNoFurtherCandidates) {
  for (const char* id : {"a", "b", "c", "d"}) net_.addRepairTask(task(id));
  std::atomic<int> judged{0};
  RepairSeams s = seams();
  // A judgement that gets past the task's own fields reads the free space once, so the counter
  // tells how many tasks were judged.
  s.freeSpace = [&](const std::string&) -> Result<uint64_t> {
    ++judged;
    return 100 * kGiB;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> started;
  s.runTask = [&](const Context&, const pb::RepairTask& t) -> Result<void> {
    std::unique_lock lock(mu);
    started.push_back(t.task_id());
    cv.wait(lock, [&] { return release; });
    return {};
  };
  RepairExecutor ex(*miner_, settings(1), s);
  // The one place goes to "a"; "b" finds none and ends the scan: "c" and "d" are not judged.
  ex.scan(Context());
  // Two and not one, because the slot is tested only after a task has been judged and found
  // acceptable.
  EXPECT_EQ(judged.load(), 2);
  EXPECT_EQ(ex.inFlightCount(), 1u);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(ex.waitIdle(10s));
  // No loop runs in this test, so the wake sent by the worker of "a" stays pending and nothing
  // else starts.
  EXPECT_EQ(started, std::vector<std::string>{"a"});
}

TEST_F(RepairExecutorTest, ChainRefusalCoolsTheTaskDown) {
  net_.addRepairTask(task("t1"));
  std::atomic<int> runs{0};
  RepairSeams s = seams();
  // The task stays pending on the network, so only the cool-down can keep it from a second run.
  s.runTask = [&](const Context&, const pb::RepairTask&) -> Result<void> {
    ++runs;
    // Wrapped with "claim" as runRepairTask() does it, so the worker has to find the rejection
    // inside the error.
    return fail(wrap(broadcastRejection("ABC", 1101, "repair task is claimed"), "claim"));
  };
  RepairExecutor ex(*miner_, settings(), s);
  LogCapture logs;
  ex.scan(Context());
  ASSERT_TRUE(ex.waitIdle(10s));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(logs.contains("repair t1: claim: broadcast rejected (tx=ABC code=1101)"));
  EXPECT_TRUE(
      logs.contains("repair t1: chain refused the claim (code=1101); cooling down for 10m0s"));
  ASSERT_TRUE(ex.coolDownUntil("t1").has_value());

  // The cool-down lasts 600 s from the refusal. At 599 s the task is passed over; one second later
  // its end equals the current time, which already counts as lapsed.
  clock_.advance(599s);
  ex.scan(Context());
  ASSERT_TRUE(ex.waitIdle(10s));
  EXPECT_EQ(runs.load(), 1) << "still cooling down";
  clock_.advance(1s);
  ex.scan(Context());
  ASSERT_TRUE(ex.waitIdle(10s));
  EXPECT_EQ(runs.load(), 2);
}

// A plain error holds no BroadcastRejection, so the worker logs it and records no cool-down.
TEST_F(RepairExecutorTest, OtherFailuresDoNotCoolDown) {
  net_.addRepairTask(task("t1"));
  RepairSeams s = seams();
  s.runTask = [](const Context&, const pb::RepairTask&) -> Result<void> { return fail("no"); };
  RepairExecutor ex(*miner_, settings(), s);
  ex.scan(Context());
  ASSERT_TRUE(ex.waitIdle(10s));
  EXPECT_FALSE(ex.coolDownUntil("t1").has_value());
}

// Calls inspectRepairOutcome() directly. The status comes from the network's copy of the task,
// while the reason that decides on the receipt check comes from the task passed in.
TEST_F(RepairExecutorTest, OutcomeBranches) {
  RepairExecutor ex(*miner_, settings(), seams());
  // Puts the task on the network in its final state and returns the same task, which plays the
  // part of the claimed one.
  auto withStatus = [&](const std::string& id, const std::string& status,
                        const std::string& reason) {
    pb::RepairTask t = task(id);
    t.set_status(status);
    t.set_reason(reason);
    t.set_segment_index(1);
    t.set_shard_index(3);
    // Logged below as 2.5 KVL, so one KVL is 10^18 of the units in which the reward is written.
    t.set_reward("2500000000000000000");
    net_.addRepairTask(t);
    return t;
  };
  LogCapture logs;
  auto released =
      ex.inspectRepairOutcome(Context(), "H1", withStatus("p", "pending", "missing_shard"));
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().message(),
            "complete returned success but the chain RELEASED the claim (tx=H1): task back to "
            "pending, not paid");

  // A status that is neither pending, claimed nor completed ends in an error that quotes it.
  auto odd = ex.inspectRepairOutcome(Context(), "H2", withStatus("e", "expired", "missing_shard"));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(),
            "complete submitted (tx=H2) but the task is \"expired\"; not a paid completion");

  EXPECT_TRUE(
      ex.inspectRepairOutcome(Context(), "H3", withStatus("c", "completed", "missing_shard")));
  EXPECT_TRUE(
      logs.contains("repair c: completed (tx=H3), receipt slot held; nominal reward 2.5 KVL "
                    "(chain pays the escrow/pool-capped amount)"));

  // Matches segment 1 and shard 3 as set by withStatus, so the drain tasks below find their slot
  // taken by another miner.
  pb::MinerReceipt other;
  other.set_intent_id(kIntent);
  other.set_segment_index(1);
  other.set_shard_index(3);
  other.set_miner_address("korvel1someoneelse");
  net_.addReceipt(other);
  // A success although nothing is paid, because the task is closed; the log carries the
  // difference.
  EXPECT_TRUE(
      ex.inspectRepairOutcome(Context(), "H4", withStatus("d", "completed", "miner_drain")));
  EXPECT_TRUE(
      logs.contains("repair d: closed OBSOLETE (tx=H4): slot 1/3 of intent intent-7 is held "
                    "by \"korvel1someoneelse\", not this miner; no payout"));

  // A failed read of the receipts does not turn a closed task into a failure. The log must say
  // that the payout is unverified.
  net_.failAbci("/korvel.storage.v1.Query/Receipts", 5, "down", 1);
  EXPECT_TRUE(
      ex.inspectRepairOutcome(Context(), "H5", withStatus("d2", "completed", "miner_drain")));
  EXPECT_TRUE(
      logs.contains("repair d2: closed (tx=H5) but the payout could not be verified: read "
                    "receipts for intent intent-7: "));
}

TEST_F(RepairExecutorTest, DrainSlotHolder) {
  RepairExecutor ex(*miner_, settings(), seams());
  pb::RepairTask t = task("d");
  t.set_segment_index(0);
  t.set_shard_index(1);
  // No receipt exists for the slot yet, which is a valid answer with an empty holder and not an
  // error.
  auto none = ex.drainSlotHeldBySelf(Context(), t);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->held);
  EXPECT_EQ(none->holder, "");
  pb::MinerReceipt mine;
  mine.set_intent_id(kIntent);
  mine.set_segment_index(0);
  mine.set_shard_index(1);
  // The receipt names the miner by its hex address. The slot must still count as its own, and
  // holder repeats the text exactly as the receipt has it.
  mine.set_miner_address(miner_->addressHex());
  net_.addReceipt(mine);
  auto held = ex.drainSlotHeldBySelf(Context(), t);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->held);
  EXPECT_EQ(held->holder, miner_->addressHex());
}

// The whole task against the fake chain: claim, rebuild from holders, store, complete with a
// proof the chain checks, outcome.
TEST_F(RepairExecutorTest, RunsATaskToAPaidCompletion) {
  // Four data and two parity shards of 5000 bytes each; shard 2 is the lost one, so no holder
  // below serves it.
  const auto shards = encodeSegment(4, 2, 5000);
  pb::RepairTask t = taskFor(shards, 2);
  t.clear_proof_leaf_size();
  t.clear_proof_leaf_index();
  net_.addRepairTask(t);
  for (int i : {0, 1, 3, 4, 5}) {
    pb::MinerReceipt r;
    r.set_intent_id(kIntent);
    r.set_miner_address(fmt::format("korvel1holder{}", i));
    r.set_miner_endpoint(holders_.endpoint(i));
    r.set_shard_index(i);
    r.set_shard_hash(storage::ShardHash(shards[static_cast<size_t>(i)]));
    r.set_shard_size(5000);
    net_.addReceipt(r);
    holders_.serve(i, shards[static_cast<size_t>(i)]);
  }
  // Slot 1's first holder answers garbage and slot 3's refuses; a second copy of slot 1 makes
  // the fourth shard.
  holders_.set(1, HttpAnswer::text(200, std::string(5000, 'g')));
  // The garbage above has the right length, so only its content gives it away; this holder fails
  // by its status instead.
  holders_.set(3, HttpAnswer::text(403, "refused"));
  // Good shards are now 0, 4, 5 and this copy of 1, exactly the four a rebuild needs. Giving up on
  // a slot after its first holder would fail the test.
  pb::MinerReceipt copy;
  copy.set_intent_id(kIntent);
  copy.set_miner_address("korvel1holder6");
  copy.set_miner_endpoint(holders_.endpoint(6));
  copy.set_shard_index(1);
  copy.set_shard_hash(storage::ShardHash(shards[1]));
  copy.set_shard_size(5000);
  net_.addReceipt(copy);
  holders_.serve(6, shards[1]);

  pb::Intent intent;
  intent.set_intent_id(kIntent);
  net_.setIntent(intent);
  RepairExecutor ex(*miner_, settings(), seams());
  LogCapture logs;
  auto r = ex.runRepairTask(Context(), t);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The return value alone would not show what was done, so the chain's task, the shard on disk
  // and the receipts are each read back.
  const auto after = net_.repairTask(t.task_id()).value();
  EXPECT_EQ(after.status(), "completed");
  EXPECT_EQ(after.assignee(), miner_->address());
  // The bytes on disk must equal the original shard, which could only come from a rebuild.
  EXPECT_EQ(ShardStore(miner_->shardDir()).readShard(kIntent, t.shard_hash()).value(), shards[2]);
  // Slot 2 had no receipt before the run, so one in this miner's name must come from the
  // completion.
  bool newHolder = false;
  for (const auto& rc : net_.receipts()) {
    newHolder |= rc.shard_index() == 2 && rc.miner_address() == miner_->address();
  }
  EXPECT_TRUE(newHolder);
  EXPECT_TRUE(logs.contains("repair " + t.task_id() + ": completed (tx="));
  // Both transactions went fee-free with their own gas limits.
  const auto b = net_.broadcasts();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].body.messages(0).type_url(), "/korvel.storage.v1.MsgClaimRepair");
  EXPECT_EQ(b[0].authInfo.fee().gas_limit(), kClaimRepairGas);
  EXPECT_EQ(b[1].body.messages(0).type_url(), "/korvel.storage.v1.MsgCompleteRepair");
  EXPECT_EQ(b[1].authInfo.fee().gas_limit(), kCompleteRepairGas);
}

// A claim can fail in two ways: the broadcast is refused outright, or it passes but the chain
// never shows the task as claimed.
TEST_F(RepairExecutorTest, ClaimFailures) {
  pb::RepairTask t = task("t1");
  net_.addRepairTask(t);
  RepairExecutor ex(*miner_, settings(), seams());

  net_.scriptBroadcast(BroadcastScript::reject(1101, "repair task is claimed: invalid request"));
  auto refused = ex.runRepairTask(Context(), t);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("claim: ")) << refused.error().message();
  // The rejection must survive the wrapping, because the worker looks for it to start a cool-down.
  ASSERT_NE(refused.error().find<BroadcastRejection>(), nullptr);
  EXPECT_EQ(refused.error().find<BroadcastRejection>()->code, 1101u);

  // The gateway had seen it already, yet the chain never applied it: the re-reads keep seeing
  // the task pending.
  net_.scriptBroadcast(BroadcastScript::http(400, "tx already seen"));
  LogCapture logs;
  // The broadcast counts as submitted despite the 400, so the error comes from the re-read and not
  // from the claim step.
  auto lapsed = ex.runRepairTask(Context(), t);
  ASSERT_FALSE(lapsed.has_value());
  const std::string& msg = lapsed.error().message();
  EXPECT_TRUE(msg.starts_with("re-read task after claim (tx=")) << msg;
  EXPECT_TRUE(
      msg.ends_with("): 3 attempts: task still \"pending\" (assignee \"\"); abandoning the "
                    "claim"))
      << msg;
  EXPECT_TRUE(logs.contains("repair t1: claim not confirmed after 3 re-reads (tx="));
  EXPECT_TRUE(logs.contains("last status=pending assignee=); abandoning"));
}

TEST_F(RepairExecutorTest, WithoutChainClientTheLoopStaysOff) {
  // Has its own directory and, unlike the fixture's miner, no chain query client.
  auto bare = makeMiner(net_.gatewayUrl(), dir_.path() + "/other", clock_);
  LogCapture logs;
  // Returns by itself here although the context never ends; with a client it would loop until the
  // context is done.
  repairLoop(Context(), *bare, settings());
  EXPECT_TRUE(logs.contains(
      "repair: -chain-rpc is required to read repair tasks from consensus; executor stays off"));
  // The fake chain node was there to answer, so an empty request list shows that no query was
  // tried.
  EXPECT_EQ(net_.requests(korvel::testing::Face::ChainNode).size(), 0u);
}

// Values out of range are replaced one by one. A concurrency of 0 is raised to 1, the least that
// works, and not to the default constant of 2.
TEST(RepairSettingsTest, Defaults) {
  const auto s = normalizedRepairSettings(RepairSettings{true, -1s, 0, math::Int(0), 0ns});
  EXPECT_EQ(s.interval, 2min);
  EXPECT_EQ(s.concurrency, 1);
  EXPECT_EQ(s.taskTimeout, 10min);
  // Values in range pass through unchanged, even those below the defaults.
  const auto kept = normalizedRepairSettings(RepairSettings{true, 5s, 3, math::Int(7), 1min});
  EXPECT_EQ(kept.interval, 5s);
  EXPECT_EQ(kept.concurrency, 3);
  EXPECT_EQ(kept.minReward, math::Int(7));
  EXPECT_EQ(kept.taskTimeout, 1min);
}

}  // namespace
}  // namespace korvel::miner
