/*
 * Runs volume root discovery and the volume lock against real files in temporary directories, with
 * a forked child as the competing miner. The lock tests hand acquireVolumeLockAt a lock directory
 * of their own, except one that points HOME at a temporary directory to go through
 * acquireVolumeLock. Refusals are compared as whole messages, since these are what tells the user
 * which miner is in the way.
 */
#include "cmd/korvel-miner/store/volume_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/store/shard_store_testdir.h"
#include "crypto/sha256.h"
#include "util/hex.h"

namespace korvel::miner {
namespace {

namespace fs = std::filesystem;
using testdir::readText;
using testdir::TempDir;
using testdir::writeText;

// Builds the expected name separately from acquireVolumeLockAt, so a change in the naming scheme,
// which would let two builds miss each other's lock, fails the tests.
std::string lockFileFor(const std::string& lockDir, const std::string& root) {
  return lockDir + "/" + hexEncode(sha256(asBytes(root))) + ".lock";
}

TEST(VolumeRoot, NearestExistingAncestorAndLinks) {
  TempDir tmp;
  auto base = volumeRoot(tmp.path());
  ASSERT_TRUE(base) << base.error().text();
  // None of the three levels exists, so the search climbs back to the temporary directory.
  auto missing = volumeRoot(tmp / "not/yet/made");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(*missing, *base);
  fs::create_directory_symlink(tmp.path(), tmp / "link");
  // "x" is missing, so the climb stops at the link, which then resolves to the temporary
  // directory.
  EXPECT_EQ(*volumeRoot(tmp / "link/x"), *base);

  // /proc is a file system of its own on every Linux host.
  auto proc = volumeRoot("/proc/self/fd");
  ASSERT_TRUE(proc) << proc.error().text();
  EXPECT_EQ(*proc, "/proc");
  EXPECT_NE(*proc, *base);
  EXPECT_EQ(*volumeRoot("/"), "/");
}

TEST(VolumeLock, SecondMinerOnTheVolumeIsRefusedUntilTheFirstEnds) {
  TempDir tmp;
  const std::string lockDir = tmp / "home/.korvel/miner-locks";
  const std::string dataA = tmp / "vol/a";
  const std::string dataB = tmp / "vol/b";  // a sibling: same volume
  // Neither data directory has been created; both resolve through the temporary directory above
  // them.
  const std::string root = *volumeRoot(dataA);
  ASSERT_EQ(*volumeRoot(dataB), root);

  // The child sends one byte after its attempt, so the parent tries only once the outcome is
  // settled.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child keeps the lock in a local variable and pauses for good, so it never returns into the
  // test runner. Only a signal ends it.
  if (child == 0) {
    ::close(ready[0]);
    auto lock = acquireVolumeLockAt(lockDir, root, dataA, "korvel1first", ::getpid());
    const char c = lock ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto refused = acquireVolumeLockAt(lockDir, root, dataB, "korvel1second", ::getpid());
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      fmt::format("volume {} is already used by the miner for korvel1first (pid {}, data {}); "
                  "run one miner per volume: stop it first or move this miner to another disk",
                  root, child, dataA));

  // The first one dies without releasing: the system frees the lock with the process.
  ::kill(child, SIGKILL);
  int status = 0;
  // Waiting for the child makes sure its files are closed, and the lock free, before the next
  // attempt.
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  auto taken = acquireVolumeLockAt(lockDir, root, dataB, "korvel1second", ::getpid());
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(taken->root(), root);
  EXPECT_EQ(taken->path(), lockFileFor(lockDir, root));
  const std::string record = readText(taken->path());
  EXPECT_FALSE(record.ends_with("\n"));
  const auto j = nlohmann::json::parse(record);
  EXPECT_EQ(j["volume_root"], root);
  EXPECT_EQ(j["data_dir"], dataB);
  EXPECT_EQ(j["pid"], ::getpid());
  EXPECT_EQ(j["address"], "korvel1second");
  EXPECT_TRUE(std::regex_match(j["started_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << j["started_at"];
  // Checked on the raw text, because the parsed object sorts its keys. Position 1 is right after
  // the opening brace, so this also rules out white space there.
  EXPECT_EQ(record.find("\"volume_root\""), 1u);  // the record's own member order

  struct stat st {};
  ASSERT_EQ(::stat(taken->path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(lockDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  taken->Release();
  EXPECT_FALSE(taken->held());
  taken->Release();  // nothing the second time
  EXPECT_TRUE(fs::exists(lockFileFor(lockDir, root)));
  // The lock file left in place by Release is no obstacle: only a held lock blocks.
  auto again = acquireVolumeLockAt(lockDir, root, dataA, "korvel1third", ::getpid());
  EXPECT_TRUE(again) << again.error().text();
}

TEST(VolumeLock, DamagedRecordStillBlocks) {
  TempDir tmp;
  const std::string lockDir = tmp / "locks";
  const std::string root = "/some/volume";
  // The record with pid 0 is read without error, while the one with a string as pid is refused by
  // the reader. Both must end in the message that names no holder.
  for (const char* record : {"not json", "", R"({"pid":0,"address":"x"})", R"({"pid":"12"})"}) {
    writeText(lockFileFor(lockDir, root), record);
    // Another open file of the lock holds it, as another process would.
    const int holder = ::open(lockFileFor(lockDir, root).c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    auto r = acquireVolumeLockAt(lockDir, root, "/data", "korvel1x", ::getpid());
    ::close(holder);
    ASSERT_FALSE(r) << record;
    EXPECT_EQ(r.error().text(),
              "volume /some/volume is already used by another miner; run one miner per volume: "
              "stop it first or move this miner to another disk")
        << record;
  }
}

TEST(VolumeLock, DifferentVolumesDoNotMeet) {
  TempDir tmp;
  const std::string lockDir = tmp / "locks";
  auto a = acquireVolumeLockAt(lockDir, *volumeRoot(tmp.path()), tmp / "d", "korvel1a", ::getpid());
  // /proc is a volume of its own, so its root hashes to another file name and one process can hold
  // both locks at once.
  auto b = acquireVolumeLockAt(lockDir, *volumeRoot("/proc/self"), "/proc/self/x", "korvel1b",
                               ::getpid());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->path(), b->path());
}

TEST(VolumeLock, AcquireUnderTheHomeDirectory) {
  TempDir tmp;
  const char* old = std::getenv("HOME");
  // Copied, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = old ? old : "";
  ::setenv("HOME", tmp.path().c_str(), 1);
  auto dir = volumeLockDir();
  auto lock = acquireVolumeLock(tmp / "data", "korvel1me");
  // HOME is restored before the assertions, since a failing ASSERT leaves the test at once and
  // would pass the changed value on to later tests.
  if (old != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / ".korvel/miner-locks");
  ASSERT_TRUE(lock) << lock.error().text();
  // The missing "data" directory resolves to the same volume as the temporary directory itself.
  EXPECT_EQ(lock->path(), lockFileFor(tmp / ".korvel/miner-locks", *volumeRoot(tmp.path())));
  // The data directory is not created by the lock.
  EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST(VolumeLock, UnusableLockDirectory) {
  TempDir tmp;
  writeText(tmp / "file", "x");
  // "file" is a regular file, so no directory can be made below it and the call fails before a
  // lock file is opened.
  auto r = acquireVolumeLockAt(tmp / "file/locks", "/v", "/d", "a", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("create the volume lock directory: "))
      << r.error().text();
}

}  // namespace
}  // namespace korvel::miner
