/*
 * Tests the clean-up in two layers. The loop's rules run over scripted pass results on a stepping
 * clock, which makes pass counts and pauses exact without real waiting. Single passes then run
 * over the fake network, where the tests compare the report with the files left in the store, the
 * confirmations on the chain and the requests made. The last test joins both layers through
 * runCleanupOnly.
 */
#include "cmd/korvel-miner/repair/cleanup_only.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "cmd/korvel-miner/repair/delete_tasks_fixture.h"
#include "testing/fake_network/step_clock.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

using deletetest::DeleteFixture;
using korvel::testing::Face;
using korvel::testing::HttpAnswer;
using korvel::testing::StepClock;
using namespace std::chrono_literals;
namespace pb = ::korvel::storage::v1;

TEST(CleanupStatusLineTest, KeysInOrder) {
  EXPECT_EQ(
      cleanupStatusLine({}),
      R"(cleanup-status: {"pending":0,"completed":0,"expired":0,"removed":0,"failed":0,"left":0})");
  EXPECT_EQ(
      cleanupStatusLine({5, 3, 2, 1, 3, 2}),
      R"(cleanup-status: {"pending":5,"completed":3,"expired":2,"removed":1,"failed":3,"left":2})");
}

// ---- the run's rules over scripted passes ----

CleanupPassResult board(int64_t pending, int64_t completed, int64_t expired = 0,
                        int64_t removed = 0) {
  // Every pending task not completed is taken as failed, so failed and left are equal: board(2, 1)
  // has one of each.
  const int64_t failed = pending - completed;
  return {{pending, completed, expired, removed, failed, pending - completed}, std::nullopt};
}
CleanupPassResult unreadable() { return {{}, Error("list pending delete tasks: HTTP 503")}; }
CleanupPassResult empty() { return board(0, 0); }

// What a scripted run leaves behind, copied out before its clock and log capture go away.
struct ScriptedRun {
  Result<void> result;
  size_t passes = 0;
  std::vector<std::string> logs;
  std::vector<std::chrono::nanoseconds> sleeps;
};

// Passes answer from the script; the last entry repeats.
ScriptedRun runScript(std::vector<CleanupPassResult> script, std::chrono::nanoseconds idle,
                      size_t stopAt = 0) {
  // This clock moves on when the loop sleeps, so idle times pass at once.
  StepClock clock;
  std::stop_source stop;
  ScriptedRun run;
  LogCapture logs;
  run.result = runCleanupPasses(Context(stop.get_token()), clock, idle, [&](const Context&) {
    // The index stops at the last entry, so a script of one result can serve a run of any length.
    // The script must not be empty, since size() - 1 would wrap around.
    const CleanupPassResult r = script[std::min(run.passes, script.size() - 1)];
    // The count is raised before the comparison, so stopAt 3 stops during the third pass and the
    // default 0 never matches.
    if (++run.passes == stopAt) stop.request_stop();
    return r;
  });
  run.logs = logs.messages();
  run.sleeps = clock.sleeps();
  return run;
}

// Gives n copies of r followed by the results in then. Calls can be nested to build longer
// scripts, such as nine failures, one good pass, nine failures and an empty board.
std::vector<CleanupPassResult> repeat(size_t n, CleanupPassResult r,
                                      std::vector<CleanupPassResult> then = {}) {
  std::vector<CleanupPassResult> out(n, r);
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

TEST(RunCleanupPassesTest, Rules) {
  const auto stalled = "no shard was removed for 30 passes; 1 pending task(s) remain";
  const auto boardLost =
      "delete-task board stayed unreadable for 10 passes: list pending delete "
      "tasks: HTTP 503";
  // The pass counts follow from the 2-second pause. With 4 s of idle time and a failure on the
  // second pass, the idle period starts again at 4 s and is over at 8 s: passes at 0, 2, 4, 6 and
  // 8 make five. The case with two runs of nine failures takes 9 + 1 + 9 + 1 = 20 passes and never
  // reaches ten in a row.
  const struct {
    const char* name;
    std::vector<CleanupPassResult> script;
    std::chrono::nanoseconds idle;
    size_t passes;
    std::string error;  // empty: success
    std::string done;   // the last line on success
  } cases[] = {
      {"empty board, no idle time",
       {empty()},
       0s,
       1,
       "",
       "cleanup-done: completed=0 removed=0 failed=0"},
      {"empty board waits out the idle time",
       {empty()},
       20s,
       11,
       "",
       "cleanup-done: completed=0 removed=0 failed=0"},
      {"all confirmed in the first pass counts as idle",
       {board(5, 5)},
       0s,
       1,
       "",
       "cleanup-done: completed=5 removed=0 failed=0"},
      {"an expired file removed is work",
       {board(0, 0, 1, 1), board(0, 0, 1, 0)},
       0s,
       2,
       "",
       "cleanup-done: completed=0 removed=1 failed=0"},
      {"a task failing on every pass stalls on the 31st", {board(1, 0)}, 0s, 31, stalled, ""},
      {"progress keeps resetting the stall count", repeat(40, board(2, 1), {empty()}), 0s, 41, "",
       "cleanup-done: completed=40 removed=0 failed=40"},
      {"ten unreadable passes end the run", {unreadable()}, 0s, 10, boardLost, ""},
      {"a good pass restarts the failure count",
       repeat(9, unreadable(), repeat(1, board(1, 0), repeat(9, unreadable(), {empty()}))), 0s, 20,
       "", "cleanup-done: completed=0 removed=0 failed=1"},
      {"a failed pass restarts the idle period",
       {empty(), unreadable(), empty()},
       4s,
       5,
       "",
       "cleanup-done: completed=0 removed=0 failed=0"},
      {"a pass with work restarts the idle period",
       {empty(), board(1, 0), empty()},
       4s,
       5,
       "",
       "cleanup-done: completed=0 removed=0 failed=1"},
  };
  for (const auto& c : cases) {
    const ScriptedRun run = runScript(c.script, c.idle);
    EXPECT_EQ(run.passes, c.passes) << c.name;
    // The loop ends straight after its last pass, so there is one pause fewer than there are
    // passes.
    EXPECT_EQ(run.sleeps, std::vector<std::chrono::nanoseconds>(c.passes - 1, 2s)) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(run.result.has_value()) << c.name << ": " << run.result.error().text();
      ASSERT_FALSE(run.logs.empty()) << c.name;
      EXPECT_EQ(run.logs.back(), c.done) << c.name;
    } else {
      ASSERT_FALSE(run.result.has_value()) << c.name;
      EXPECT_EQ(run.result.error().text(), c.error) << c.name;
    }
  }
}

TEST(RunCleanupPassesTest, EachPassIsLogged) {
  // The failed pass logs its error in place of a status line and adds nothing to the totals, so
  // the last line equals the counts of the second pass.
  const ScriptedRun run = runScript({unreadable(), board(2, 1, 1, 1), empty()}, 0s);
  EXPECT_EQ(
      run.logs,
      (std::vector<std::string>{
          "cleanup pass failed: list pending delete tasks: HTTP 503",
          R"(cleanup-status: {"pending":2,"completed":1,"expired":1,"removed":1,"failed":1,"left":1})",
          R"(cleanup-status: {"pending":0,"completed":0,"expired":0,"removed":0,"failed":0,"left":0})",
          "cleanup-done: completed=1 removed=1 failed=1"}));
}

TEST(RunCleanupPassesTest, AnInterruptIsNoError) {
  // During a pass, whatever it returned.
  for (const auto& r : {board(1, 0), unreadable()}) {
    // The stop on the third pass comes before any other ending: the idle time is 60 s, failures
    // end a run at ten passes, and a stall needs 31.
    const ScriptedRun run = runScript({r}, 60s, 3);
    EXPECT_TRUE(run.result.has_value());
    EXPECT_EQ(run.passes, 3u);
    // An interrupted run must not claim to be done, so the closing line has to be absent.
    for (const auto& l : run.logs) EXPECT_FALSE(l.starts_with("cleanup-done")) << l;
  }
  // During the pause.
  FakeClock clock;
  std::stop_source stop;
  size_t passes = 0;
  // Starts as a failure, so the check below passes only if the run really returned a success.
  Result<void> result = fail("not run");
  // The run needs its own thread, because it stays in the pause until this test stops it.
  std::thread t([&] {
    result = runCleanupPasses(Context(stop.get_token()), clock, 60s, [&](const Context&) {
      ++passes;
      return empty();
    });
  });
  // Waiting for the sleeper makes sure that the stop meets the pause and not the pass before it.
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  // The join comes before result and passes are read, since both are plain variables written by
  // the other thread.
  t.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(passes, 1u);
}

// ---- one pass over the fake network ----

class CleanupPassTest : public DeleteFixture {
 protected:
  void SetUp() override {
    DeleteFixture::SetUp();
    withChain();
  }
};

// Five tasks cover the outcomes of one pass. Of the pending ones, p-ok has a file, p-gone names a
// shard that was not stored and is confirmed all the same, and p-bad has an intent id that cannot
// be used. Of the expired ones, x-ok loses its file and x-gone has none to lose. This gives
// completed 2, removed 1 and failed 1.
TEST_F(CleanupPassTest, PendingConfirmedExpiredOnlyRemoved) {
  const std::string a = put("intent-a", "pending and stored");
  const std::string b = put("intent-b", "expired and stored");
  net_.addDeleteTask(chainTask("p-ok", "intent-a", a));
  net_.addDeleteTask(chainTask("p-gone", "intent-a", storage::ShardHash(Bytes{7})));
  net_.addDeleteTask(chainTask("p-bad", "BAD", a));
  net_.addDeleteTask(chainTask("x-ok", "intent-b", b, "expired"));
  net_.addDeleteTask(chainTask("x-gone", "intent-b", storage::ShardHash(Bytes{8}), "expired"));

  LogCapture logs;
  const CleanupPassResult r = cleanupPass(Context(), *miner_);
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  EXPECT_EQ(
      cleanupStatusLine(r.report),
      R"(cleanup-status: {"pending":3,"completed":2,"expired":2,"removed":1,"failed":1,"left":1})");
  EXPECT_EQ(confirmedIds(), (std::vector<std::string>{"p-gone", "p-ok"}));
  EXPECT_FALSE(stored("intent-a", a));
  EXPECT_FALSE(stored("intent-b", b));
  EXPECT_EQ(net_.deleteTask("x-ok")->status(), "expired");  // never confirmed
  EXPECT_TRUE(logs.contains(
      fmt::format("cleanup task p-bad: unusable shard \"{}\" for intent \"BAD\"", a)));
  EXPECT_TRUE(
      logs.contains(fmt::format("removed expired shard {} for intent intent-b (task x-ok)", b)));

  // The next pass finds the expired tasks without work.
  const CleanupPassResult next = cleanupPass(Context(), *miner_);
  ASSERT_FALSE(next.error.has_value());
  // Only p-bad is still pending and it fails again. Both expired tasks are still listed, but with
  // no file left removed is 0, which is what lets the loop see them as no work.
  EXPECT_EQ(
      cleanupStatusLine(next.report),
      R"(cleanup-status: {"pending":1,"completed":0,"expired":2,"removed":0,"failed":1,"left":1})");
}

// Sets the gateway's word against the chain's: an expired task is acted on only when the chain
// lists it as expired for this miner too.
TEST_F(CleanupPassTest, ExpiredListingsAreCheckedAgainstTheChain) {
  const std::string a = put("intent-c", "the gateway calls it expired");
  net_.addDeleteTask(chainTask("x", "intent-c", a));  // the chain still has it pending
  // The pending listing is forced to be empty; otherwise the task would be handled as a pending
  // one and its file would be gone before the expired half of the pass.
  net_.failRoute(Face::Gateway, "GET", "/delete-tasks?status=pending",
                 HttpAnswer::json(200, R"({"tasks":[]})"));
  net_.failRoute(
      Face::Gateway, "GET", "/delete-tasks?status=expired",
      HttpAnswer::json(
          200, nlohmann::json{{"tasks",
                               {{{"task_id", "x"}, {"intent_id", "intent-c"}, {"shard_hash", a}}}}}
                   .dump()));
  LogCapture logs;
  const CleanupPassResult r = cleanupPass(Context(), *miner_);
  ASSERT_FALSE(r.error.has_value());
  // The disagreement counts as a failed task and not as an error of the pass, and the file stays.
  EXPECT_EQ(r.report.failed, 1);
  EXPECT_EQ(r.report.removed, 0);
  EXPECT_TRUE(stored("intent-c", a));
  EXPECT_TRUE(logs.contains(
      "cleanup expired task x: the chain does not list it for this miner; keeping the shard"));
}

// Faults are set for one request each, so a case does not disturb the next. The first two stop the
// pass before any task is handled, which leaves the task pending for the third case, where the
// pending half runs through before the expired listing fails.
TEST_F(CleanupPassTest, ListingFailures) {
  const std::string a = put("intent-d", "pending");
  net_.addDeleteTask(chainTask("p", "intent-d", a));
  const struct {
    std::function<void()> fault;
    std::string error;
    int64_t pending;  // the report returned with the error
  } cases[] = {
      {[&] {
         net_.failRoute(Face::Gateway, "GET", "/delete-tasks?status=pending",
                        HttpAnswer::text(503, "x"), 1);
       },
       "list pending delete tasks: HTTP 503", 0},
      {[&] { net_.failAbci("/korvel.storage.v1.Query/DeleteTasks", 5, "behind", 1); },
       "list pending delete tasks: read the chain's pending delete tasks: abci_query failed "
       "(code 5): behind",
       0},
      {[&] {
         net_.failRoute(Face::Gateway, "GET", "/delete-tasks?status=expired",
                        HttpAnswer::text(500, "x"), 1);
       },
       "list expired delete tasks: HTTP 500", 1},
  };
  for (const auto& c : cases) {
    c.fault();
    const CleanupPassResult r = cleanupPass(Context(), *miner_);
    ASSERT_TRUE(r.error.has_value()) << c.error;
    EXPECT_EQ(r.error->text(), c.error);
    // Tells the two kinds of failure apart: an empty report when the pending listing or its chain
    // check fails, and the pending counts kept when only the expired listing does.
    EXPECT_EQ(r.report.pending, c.pending) << c.error;
  }
}

// Checks how far a pass still goes after an interrupt: the task in hand may finish, and no other
// is begun.
TEST_F(CleanupPassTest, AnInterruptedPassDeletesAndConfirmsNothingMore) {
  std::vector<std::string> pending;
  for (const char* id : {"p1", "p2", "p3"}) {
    // Each text contains its task id, so the three shards have different hashes and can be looked
    // up one by one.
    pending.push_back(put("intent-e", std::string("pending ") + id));
    net_.addDeleteTask(chainTask(id, "intent-e", pending.back()));
  }
  const std::string expired = put("intent-f", "expired");
  net_.addDeleteTask(chainTask("x1", "intent-f", expired, "expired"));
  // The interrupt comes while the first confirmation is on its way.
  std::stop_source stop;
  net_.onRequest([&](Face face, const korvel::testing::RequestRecord& r) {
    // Stopping on the broadcast request puts the interrupt in the middle of the first task, after
    // its file was deleted and before the chain's answer is back.
    if (face == Face::Gateway && r.method == "POST" && r.target.starts_with("/tx/broadcast")) {
      stop.request_stop();
    }
  });
  const CleanupPassResult r = cleanupPass(Context(stop.get_token()), *miner_);
  // The hook refers to the local stop source, so it is taken off before that goes out of scope.
  net_.onRequest(nullptr);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->text(), "context canceled");
  EXPECT_EQ(r.report.pending, 3);
  // The task may end as completed or as failed, so only the sum is fixed; left is then worked out
  // from whichever it was.
  EXPECT_EQ(r.report.completed + r.report.failed, 1);  // the task the interrupt met
  EXPECT_EQ(r.report.left, 3 - r.report.completed);
  // One broadcast in all shows that the second and third tasks were not confirmed.
  EXPECT_EQ(net_.countRequests(Face::Gateway, "POST", "/tx/broadcast"), 1u);
  // Only the first task's file went; the expired listing was never read.
  const auto kept =
      std::ranges::count_if(pending, [&](const std::string& h) { return stored("intent-e", h); });
  EXPECT_EQ(kept, 2);
  EXPECT_TRUE(stored("intent-f", expired));
  EXPECT_EQ(net_.countRequests(Face::Gateway, "GET", "/delete-tasks?status=expired"), 0u);
}

// Runs on the plain fixture with its own stepping clock. The board is empty, so with -5 s raised
// to zero the first pass already satisfies the idle test and exactly one status line appears.
TEST_F(DeleteFixture, RunCleanupOnlyAnnouncesItselfAndTreatsANegativeIdleAsZero) {
  StepClock clock;
  makeMiner(clock);
  LogCapture logs;
  ASSERT_TRUE(runCleanupOnly(Context(), *miner_, -5s).has_value());
  EXPECT_EQ(
      logs.messages(),
      (std::vector<std::string>{
          fmt::format("cleanup-only: removing shards of finished deals for {} from {}",
                      miner_->address(), miner_->shardDir()),
          R"(cleanup-status: {"pending":0,"completed":0,"expired":0,"removed":0,"failed":0,"left":0})",
          "cleanup-done: completed=0 removed=0 failed=0"}));
  // The miner belongs to the fixture but was made with the local clock, so it is destroyed here,
  // before that clock goes.
  miner_.reset();
}

}  // namespace
}  // namespace korvel::miner
