/*
 * Checks the sweeps on real files whose modification times are set back from a fixed kNow, so ages
 * do not depend on when the tests run. The loop test runs cleanupPartialsLoop on its own thread
 * under a FakeClock and repeats one sequence: wait until the loop sleeps, advance the clock by an
 * interval, then poll for the effect.
 */
#include "cmd/korvel-miner/store/stale_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/korvel-miner/store/shard_store_testdir.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using SystemTime = std::chrono::system_clock::time_point;
using testdir::exists;
using testdir::TempDir;
using testdir::writeText;

void setModified(const std::string& path, SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  // The flag stamps a symbolic link itself instead of its target. A failed ASSERT returns from
  // this helper only, so the calling test goes on, marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

const SystemTime kNow = SystemTime(seconds(1'704'067'200));

// Every name the sweeps meet, all old enough to go if they are partial files.
struct Tree {
  TempDir tmp;
  // Members are initialised in order of declaration: dir needs tmp, and both lists need dir, so
  // they must stay in this order.
  std::string dir = tmp / "shards";
  std::vector<std::string> partial = {
      dir + "/intent_a/ab.bin.part",
      dir + "/intent_a/ab.bin.part.part.owner",
      dir + "/intent_a/ab.bin.0123456789abcdef.part",
      dir + "/cd.bin.part",  // beside the legacy flat files
      dir + "/intent_b/dir.part/ef.bin.part",
  };
  std::vector<std::string> kept = {
      dir + "/intent_a/ab.bin",
      dir + "/intent_a/ab.partial",
      dir + "/intent_a/ab.part.bak",
      dir + "/cd.bin",
      dir + "/cd.meta",
  };
  Tree() {
    for (const auto& p : partial) writeText(p, "12345");
    for (const auto& p : kept) writeText(p, "x");
    // Writing sets a file's modification time to the present, so the times are set after the
    // contents.
    for (const auto& p : partial) setModified(p, kNow - hours(3));
    for (const auto& p : kept) setModified(p, kNow - hours(3));
  }
};

TEST(StaleSweep, RemovesOnlyPartialFiles) {
  Tree t;
  auto r = removeStalePartials(t.dir, hours(1), kNow);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->files, t.partial.size());
  // Tree writes "12345" into each partial file, hence five bytes apiece.
  EXPECT_EQ(r->bytes, 5 * t.partial.size());
  for (const auto& p : t.partial) EXPECT_FALSE(exists(p)) << p;
  for (const auto& p : t.kept) EXPECT_TRUE(exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(t.dir + "/intent_b/dir.part"));
  // Nothing left: a second sweep finds nothing.
  EXPECT_EQ(removeStalePartials(t.dir, hours(1), kNow)->files, 0u);
}

TEST(StaleSweep, AgeBoundary) {
  // Both sweeps must agree on the limit: with an age of one hour, a file 59 minutes old stays and
  // one exactly an hour old goes.
  for (bool periodic : {false, true}) {
    TempDir tmp;
    const std::string young = tmp / "i/young.bin.part";
    const std::string due = tmp / "i/due.bin.part";
    writeText(young, "a");
    writeText(due, "b");
    setModified(young, kNow - minutes(59));
    setModified(due, kNow - hours(1));
    if (periodic) {
      auto n = cleanupStalePartialShards(tmp.path(), hours(1), kNow);
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, 1u);
    } else {
      auto r = removeStalePartials(tmp.path(), hours(1), kNow);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->files, 1u);
    }
    EXPECT_TRUE(exists(young)) << periodic;
    EXPECT_FALSE(exists(due)) << periodic;
  }
}

TEST(StaleSweep, MissingShardDirectoryIsAnError) {
  TempDir tmp;
  auto r = cleanupStalePartialShards(tmp / "nope", hours(1), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + (tmp / "nope") + ": no such file or directory");
  EXPECT_FALSE(removeStalePartials(tmp / "nope", hours(1), kNow));
}

TEST(StaleSweep, LinksAreNotFollowed) {
  TempDir tmp;
  writeText(tmp / "outside/victim.bin.part", "keep me");
  fs::create_directories(tmp / "shards/i");
  fs::create_directory_symlink(tmp / "outside", tmp / "shards/i/link");
  fs::create_symlink(tmp / "outside/victim.bin.part", tmp / "shards/i/x.bin.part");
  setModified(tmp / "shards/i/x.bin.part", kNow - hours(5));
  auto r = removeStalePartials(tmp / "shards", hours(1), kNow);
  ASSERT_TRUE(r) << r.error().text();
  // The directory link is neither followed nor removed, since its name is not a partial one;
  // x.bin.part is unlinked while its target stays.
  EXPECT_EQ(r->files, 1u);  // the link itself
  EXPECT_TRUE(exists(tmp / "outside/victim.bin.part"));
}

TEST(StaleSweep, LoopSweepsOnEveryTickAndStops) {
  TempDir tmp;
  FakeClock clock(kNow);
  const std::string stale = tmp / "i/a.bin.part";
  const std::string fresh = tmp / "i/b.bin.part";
  writeText(stale, "a");
  writeText(fresh, "b");
  setModified(stale, kNow - hours(3));
  setModified(fresh, kNow - hours(1));

  LogCapture logs;
  std::stop_source stop;
  std::thread loop([&] {
    cleanupPartialsLoop(Context(stop.get_token()), tmp.path(), hours(2), minutes(30), clock);
  });
  // The loop wakes on its own thread: wait for the effect, then for it to sleep again.
  auto eventually = [](auto pred) {
    // Polls for up to 1000 times 10 ms, about ten seconds, before giving up.
    for (int i = 0; i < 1000 && !pred(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  // The loop takes its first tick from the clock when it starts, so advancing before it sleeps
  // would move that tick.
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_TRUE(exists(stale));  // no sweep at the start
  clock.advance(minutes(30));
  ASSERT_TRUE(eventually([&] { return !exists(stale); }));
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_TRUE(exists(fresh));  // 1.5 h old
  EXPECT_TRUE(logs.contains("removed 1 stale partial shard file(s)"));

  clock.advance(minutes(30));  // now 2 h old
  // At the second tick the file's time equals the cutoff exactly, and that is enough for removal.
  ASSERT_TRUE(eventually([&] { return !exists(fresh); }));
  ASSERT_TRUE(clock.waitForSleepers(1));

  // Removing the swept directory makes the next sweep fail at opening it; the wait further down
  // shows that the loop sleeps again after the error.
  fs::remove_all(tmp.path() + "/i");
  fs::remove(tmp.path());
  clock.advance(minutes(30));
  ASSERT_TRUE(
      eventually([&] { return logs.contains("stale partial cleanup: open " + tmp.path()); }));
  ASSERT_TRUE(clock.waitForSleepers(1));

  stop.request_stop();
  loop.join();
  // Two removals and one error make three messages, so stopping the loop logs nothing.
  EXPECT_EQ(logs.messages().size(), 3u);
}

}  // namespace
}  // namespace korvel::miner
