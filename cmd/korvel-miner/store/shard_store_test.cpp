/*
 * Exercises the shard store on real directories: key and path rules, atomic writes and their
 * directory syncs, refusals, the legacy fallback, range reads, concurrent writers and kills in
 * mid-write, then the CID, hex and account helpers. A store test that writes shards first makes
 * the store's directory, since the constructor only records the path. Results on disk are often
 * checked around the store, by listing names or reading text and modes directly, so that a mistake
 * shared by its write and read sides still shows.
 */
#include "cmd/korvel-miner/store/shard_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/korvel-miner/store/partial_files.h"
#include "cmd/korvel-miner/store/shard_names.h"
#include "cmd/korvel-miner/store/shard_store_testdir.h"
#include "cmd/korvel-miner/store/stale_sweep.h"
#include "crypto/sha256.h"
#include "util/files.h"
#include "util/hex.h"

namespace korvel::miner {
namespace shard_store_test {

namespace fs = std::filesystem;
using testdir::exists;
using testdir::readText;
using testdir::TempDir;
using testdir::writeText;

// The error_code form turns a directory that cannot be opened into an empty list. The kill test
// relies on this, since a child may die before it has made an intent directory. Sorting is needed
// because directory order is unspecified.
std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// When stat fails the zeroed struct gives mode 0, which equals none of the modes expected here, so
// a missing file fails the check.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A key is trimmed, loses one "0x", is lower-cased and must then be 1 to 128 hex digits. An odd
// count such as "abc" is fine, while "0x0xab" fails on the x left after the first prefix is gone.
TEST(ShardNames, ShardKey) {
  const std::string h128(128, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t0xABCdef09\n", "abcdef09"},
      {"0XABCDEF", ""},  // only the lower-case prefix goes; the X then fails
      {"abc", "abc"},
      {h128, h128},
      {h128 + "a", ""},
      {"", ""},
      {"0x", ""},
      {"0x0xab", ""},
      {"ab/cd", ""},
      {"../ab", ""},
      {"ab cd", ""},
      {"abcg", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shardKey(in), want) << in;
}

// Unlike shard keys, intent keys are not case-folded: "Intent_1" is refused rather than lowered.
// Dots are refused too, so "." and ".." can never become a path component. The longest accepted id
// has 96 characters.
TEST(ShardNames, IntentKey) {
  const std::string i96(96, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"intent_0a1b2c", "intent_0a1b2c"},
      {"  deal-7_x \n", "deal-7_x"},
      {i96, i96},
      {i96 + "x", ""},
      {"Intent_1", ""},
      {"a/b", ""},
      {".", ""},
      {"..", ""},
      {"...", ""},
      {"", ""},
      {"a.b", ""},
      {"a\\b", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(intentKey(in), want) << in;
}

// Only path computation is tested, so /data/shards need not exist. Each refused pair has one bad
// id, which shows that either id alone empties all three paths.
TEST(ShardStore, PathsStayInsideTheShardDirectory) {
  ShardStore store("/data/shards");
  EXPECT_EQ(store.shardDirFor(" deal_1 "), "/data/shards/deal_1");
  EXPECT_EQ(store.shardPath("deal_1", "0xAB"), "/data/shards/deal_1/ab.bin");
  EXPECT_EQ(store.stagingPath("deal_1", "ab"), "/data/shards/deal_1/ab.bin.part");
  // The doubled ".part" is intended: the staging path already ends in it, and the owner suffix
  // ".part.owner" is added to that.
  EXPECT_EQ(store.stagingOwnerPath("deal_1", "ab"), "/data/shards/deal_1/ab.bin.part.part.owner");
  EXPECT_EQ(store.legacyShardPath("AB"), "/data/shards/ab.bin");
  for (const auto& [intent, hash] : std::vector<std::pair<std::string, std::string>>{
           {"..", "ab"}, {"deal", "../x"}, {"a/../b", "ab"}, {"deal", ""}, {"", "ab"}}) {
    EXPECT_EQ(store.shardPath(intent, hash), "") << intent << " " << hash;
    EXPECT_EQ(store.stagingPath(intent, hash), "");
    EXPECT_EQ(store.stagingOwnerPath(intent, hash), "");
  }
  // A slash is not a hex digit, so an absolute path has no key and cannot lead out of the shard
  // directory.
  EXPECT_EQ(store.legacyShardPath("/etc/passwd"), "");
}

// The shard is written as "0xABCD" and looked up as "abcd" and "ABCD"; all three spellings must
// reach the one file abcd.bin.
TEST(ShardStore, PutAndRead) {
  TempDir tmp;
  ShardStore store(tmp / "shards");
  fs::create_directory(store.dir());
  const Bytes data = toBytes("shard bytes");
  ASSERT_TRUE(store.putShard("deal_1", "0xABCD", data));
  const std::string path = store.shardPath("deal_1", "abcd");
  EXPECT_EQ(readText(path), "shard bytes");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(store.shardDirFor("deal_1")), 0700u);
  // A single name in the listing shows that the partial file was renamed into place and not left
  // beside the shard.
  EXPECT_EQ(listNames(store.shardDirFor("deal_1")), std::vector<std::string>{"abcd.bin"});

  auto back = store.readShard("deal_1", "ABCD");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);

  // Replacing a stored shard, and an empty one.
  ASSERT_TRUE(store.putShard("deal_1", "abcd", toBytes("new")));
  EXPECT_EQ(readText(path), "new");
  // A shard of no bytes is still a stored file: reading it must succeed with an empty result, not
  // report the shard as absent.
  ASSERT_TRUE(store.putShard("deal_1", "00", {}));
  auto empty = store.readShard("deal_1", "00");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(listNames(store.shardDirFor("deal_1")),
            (std::vector<std::string>{"00.bin", "abcd.bin"}));
}

// A crash must not lose a shard with the directory entry of its new intent directory.
TEST(ShardStore, PutSyncsANewIntentDirectoryAndTheRename) {
  TempDir tmp;
  ShardStore store(tmp / "shards");
  fs::create_directory(store.dir());
  DirSyncCounter syncs;
  ASSERT_TRUE(store.putShard("deal_1", "ab", toBytes("x")));
  // The new intent directory is an entry of the shard directory, so that one is synced for it; the
  // intent directory is synced for the rename inside it.
  EXPECT_EQ(syncs.count(store.dir()), 1u);
  EXPECT_EQ(syncs.count(store.shardDirFor("deal_1")), 1u);
  ASSERT_TRUE(store.putShard("deal_2", "ab", toBytes("x")));
  // Counts add up over the counter's life, so the second new intent takes the shard directory from
  // 1 to 2, while deal_2 has a count of its own.
  EXPECT_EQ(syncs.count(store.dir()), 2u);
  EXPECT_EQ(syncs.count(store.shardDirFor("deal_2")), 1u);
}

TEST(ShardStore, PutRefusesIdsWithoutKeys) {
  TempDir tmp;
  ShardStore store(tmp / "shards");
  fs::create_directory(store.dir());
  auto r = store.putShard("Deal/1", "ab", toBytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refusing to store shard \"ab\" for intent \"Deal/1\"");
  r = store.putShard("deal", "0Xab\n", toBytes("x"));
  ASSERT_FALSE(r);
  // The message quotes the id as it was passed, newline escaped, and not its trimmed form.
  EXPECT_EQ(r.error().text(), "refusing to store shard \"0Xab\\n\" for intent \"deal\"");
  // The ids are refused before the disk is touched, so not even an intent directory appears.
  EXPECT_TRUE(listNames(store.dir()).empty());
}

// A shard written before its checks ends as putShard would have ended: in place byte for byte
// and synced, or refused with putShard's own text; and when refused, or dropped without a
// commit, nothing is left: no partial file, and no intent directory for it.
TEST(ShardStore, PendingShardEndsAsPutShardWould) {
  TempDir tmp;
  ShardStore store(tmp / "shards");
  fs::create_directory(store.dir());
  // A second store to compare with, alike but for its name.
  fs::create_directory(tmp / "others");
  for (const std::string d : {"shards", "others"}) {
    writeText(tmp / (d + "/blocked"), "a file where the intent directory would go");
  }
  struct Case {
    std::string intent;
    std::string hash;
    bool commit;
  };
  // One row that is stored, one with a bad intent, one with a bad shard hash, one whose intent
  // directory cannot be made because a plain file has its name, and one that is dropped without a
  // commit.
  const std::vector<Case> cases = {{"deal_1", "0xABCD", true},
                                   {"Deal/1", "ab", true},
                                   {"deal", "0Xab", true},
                                   {"blocked", "ab", true},
                                   {"deal_2", "ab", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    const Bytes data = toBytes("bytes of " + c.intent);
    auto pending = store.beginShard(data);
    ASSERT_TRUE(pending.has_value()) << pending.error().text();
    if (!c.commit) {
      // Assigning an error over the result destroys the PendingShard it held, and the partial file
      // is removed with it.
      pending = fail("dropped");  // the write ends uncommitted
      continue;
    }
    // Counting starts after beginShard, so only the commit's syncs are seen for this store. The
    // putShard below works in "others" and adds nothing to these directories.
    DirSyncCounter syncs;
    const auto got = pending->commit(c.intent, c.hash);
    const auto want = ShardStore(tmp / "others").putShard(c.intent, c.hash, data);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(*store.readShard(c.intent, c.hash), data);
      EXPECT_EQ(modeOf(store.shardPath(c.intent, c.hash)), 0600u);
      EXPECT_EQ(syncs.count(store.dir()), 1u);  // the new intent directory
      EXPECT_EQ(syncs.count(store.shardDirFor(c.intent)), 1u);
    } else {
      std::string wantText = want.error().text();
      // An error may name a path, and the two stores differ in that one component. Both "/others/"
      // and "/shards/" are 8 characters long, and the loop ends because the replacement never
      // brings the searched text back.
      for (size_t at; (at = wantText.find("/others/")) != std::string::npos;) {
        wantText.replace(at, 8, "/shards/");
      }
      EXPECT_EQ(got.error().text(), wantText);
    }
  }
  // "blocked" was there from the start and "deal_1" comes from the one successful commit. A
  // leftover partial file, or a directory for "deal" or "deal_2", would show up here.
  EXPECT_EQ(listNames(store.dir()), (std::vector<std::string>{"blocked", "deal_1"}));
  EXPECT_EQ(listNames(store.shardDirFor("deal_1")), std::vector<std::string>{"abcd.bin"});
}

TEST(ShardStore, ReadFallsBackToTheLegacyFlatFile) {
  TempDir tmp;
  ShardStore store(tmp / "shards");
  writeText(store.legacyShardPath("ab"), "legacy");
  // The legacy file is found by the shard key alone, so an empty or invalid intent id still reads
  // it, although putShard would refuse the same id.
  for (const char* intent : {"", "deal_1", "Not A Key"}) {
    auto r = store.readShard(intent, "0xAB");
    ASSERT_TRUE(r) << intent;
    EXPECT_EQ(toString(*r), "legacy");
  }
  // Once deal_1 has its own copy, that copy wins for deal_1 only; deal_2 still falls back to the
  // flat file.
  ASSERT_TRUE(store.putShard("deal_1", "ab", toBytes("mine")));
  EXPECT_EQ(toString(*store.readShard("deal_1", "ab")), "mine");
  EXPECT_EQ(toString(*store.readShard("deal_2", "ab")), "legacy");

  auto missing = store.readShard("deal_1", "cd");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such shard \"cd\" for intent \"deal_1\"");

  // A stored copy that cannot be read is reported, not replaced by the legacy one.
  fs::create_directories(store.shardPath("deal_3", "ab"));
  // A directory under the shard's name makes the read fail for a reason other than absence, even
  // for root. The legacy "ab" still exists, so a wrong fallback would succeed here and hide the
  // failure.
  auto broken = store.readShard("deal_3", "ab");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("is a directory"), std::string::npos)
      << broken.error().text();
}

// Ranges of an opened shard: every byte handed on in order, a range past the end cut short, and
// two threads reading halves of one file at once.
TEST(ShardStore, ReadRangesOfAnOpenedShard) {
  TempDir tmp;
  ShardStore store(tmp / "shards");
  fs::create_directory(store.dir());
  Bytes data(700 * 1024);
  // Since 31 is odd, the pattern takes 256 different values before it repeats, so a read displaced
  // by fewer than 256 bytes cannot match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 1);
  ASSERT_TRUE(store.putShard("deal_1", "aa", data));
  auto file = store.openShard("deal_1", "AA");
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_EQ(file->size, data.size());

  Bytes out(data.size());
  Bytes seen;
  auto n = ShardStore::readRange(
      *file, 0, out, [&](BytesView piece) { seen.insert(seen.end(), piece.begin(), piece.end()); });
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(out, data);
  // The pieces are appended in the order they arrive, so equality rules out a gap, a repeat or a
  // swap in what the callback was given.
  EXPECT_EQ(seen, data);

  Bytes tail(1000, 0xee);
  // The range begins 10 bytes before the end and asks for 1000: the result is a success with 10,
  // not an error. The empty function shows that the callback is optional.
  auto short_ = ShardStore::readRange(*file, data.size() - 10, tail, {});
  ASSERT_TRUE(short_);
  EXPECT_EQ(*short_, 10u);
  EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 10, data.end() - 10));

  Bytes halves(data.size());
  const size_t mid = 300 * 1024;
  std::thread other([&] {
    // Both threads use one descriptor, so a read that depended on a shared file position would mix
    // the halves. They fill separate parts of the buffer, 400 KiB here and 300 KiB below, and need
    // no lock.
    EXPECT_EQ(*ShardStore::readRange(*file, mid, std::span(halves).subspan(mid), {}),
              data.size() - mid);
  });
  EXPECT_EQ(*ShardStore::readRange(*file, 0, std::span(halves).first(mid), {}), mid);
  other.join();
  EXPECT_EQ(halves, data);
}

TEST(ShardStore, LegacyShardIntent) {
  TempDir tmp;
  ShardStore store(tmp / "shards");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"intent_id":"deal_9","other":1})", "deal_9"},
      {R"({"intent_id":7})", ""},
      {R"(["deal_9"])", ""},
      {"not json", ""},
      {R"({"intent":"deal_9"})", ""},
  };
  // Each row overwrites the same ab.meta. A wrong value type, a top-level array, text that is not
  // JSON and a missing member all end as the empty string.
  for (const auto& [meta, want] : cases) {
    writeText(store.dir() + "/ab.meta", meta);
    EXPECT_EQ(store.legacyShardIntent("0xAB"), want) << meta;
  }
  EXPECT_EQ(store.legacyShardIntent("cd"), "");
  EXPECT_EQ(store.legacyShardIntent("x/y"), "");
}

TEST(ShardStore, ConcurrentWritersOfOneShardNeverCorruptIt) {
  TempDir tmp;
  ShardStore store(tmp / "shards");
  fs::create_directory(store.dir());
  Bytes data(3 << 20);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const std::string hash = hexEncode(sha256(data));
  // The shard is stored before the reader starts, so the reader may count a missing shard as a bad
  // read. All writers store these same bytes, so a good read equals data whichever rename came
  // last.
  ASSERT_TRUE(store.putShard("deal", hash, data));

  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto r = store.readShard("deal", hash);
      if (!r || *r != data) badReads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        if (!store.putShard("deal", hash, data)) failures.fetch_add(1);
      }
    });
  }
  // The writers are joined before stop is set, which keeps the reader running through all 48
  // writes.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(listNames(store.shardDirFor("deal")), std::vector<std::string>{hash + ".bin"});
}

// The child writes shards for ever; the parent kills it at random points. Whatever survives
// under a shard's name must be that shard, whole.
TEST(ShardStore, SurvivesSigkillMidWrite) {
  TempDir tmp;
  ShardStore store(tmp / "shards");
  fs::create_directory(store.dir());
  constexpr int kShards = 12;
  auto shardData = [](int j) {
    // Sizes run from 0 bytes for j = 0 through 700,001 for j = 1 and 2,100,000 for j = 3 to
    // 7,700,001 for j = 11, so kills can meet empty, small and large writes.
    Bytes d(static_cast<size_t>(j) * 700'000 + (j % 3 == 0 ? 0 : 1));
    std::mt19937 rng(static_cast<uint32_t>(j));
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
  };
  std::vector<Bytes> shards;
  std::vector<std::string> hashes;
  for (int j = 0; j < kShards; ++j) {
    shards.push_back(shardData(j));
    // Each shard is named by its own SHA-256, so the check after a kill can tell from the file
    // name alone what the content must hash to.
    hashes.push_back(hexEncode(sha256(shards.back())));
  }

  std::random_device seedSource;
  const uint32_t seed = seedSource();
  // The kill delays come from this seed; the trace prints it with any failure so that the same
  // delays can be used again.
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  int sawPartial = 0;
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Starting at the round number lets each round begin with another shard: round 13 starts
      // with j = 1. Even shards go to intent_a and odd ones to intent_b.
      for (uint64_t i = static_cast<uint64_t>(round);; ++i) {
        const int j = static_cast<int>(i % kShards);
        const auto intent = (j % 2 == 0) ? "intent_a" : "intent_b";
        if (!store.putShard(intent, hashes[static_cast<size_t>(j)],
                            shards[static_cast<size_t>(j)])) {
          // _exit skips exit handlers and the flushing of stdio buffers that fork copied from the
          // parent.
          _exit(3);
        }
      }
    }
    // The delay lies between 1 ms and just under 31 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by signal proves that the child was still writing; a failed putShard would have ended
    // it with exit status 3.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

    for (const char* intent : {"intent_a", "intent_b"}) {
      const std::string dir = store.shardDirFor(intent);
      for (const auto& name : listNames(dir)) {
        if (isPartialFileName(name)) {
          ++sawPartial;
          continue;
        }
        ASSERT_TRUE(name.ends_with(".bin")) << name;
        const std::string key = name.substr(0, name.size() - 4);
        auto bytes = store.readShard(intent, key);
        ASSERT_TRUE(bytes) << name;
        EXPECT_EQ(hexEncode(sha256(*bytes)), key) << "round " << round << ": " << name;
      }
    }
  }
  // Whatever the kills left half-written is only ever a partial file, and the sweeps take it.
  auto swept = removeStalePartials(store.dir(), std::chrono::nanoseconds(0),
                                   std::chrono::system_clock::now());
  // With an age of zero the cutoff is the present moment, so what the killed children left is
  // already old enough to go.
  ASSERT_TRUE(swept) << swept.error().text();
  for (const char* intent : {"intent_a", "intent_b"}) {
    for (const auto& name : listNames(store.shardDirFor(intent))) {
      EXPECT_FALSE(isPartialFileName(name)) << name;
    }
  }
  // The number is recorded but not asserted, because whether a kill lands within a write is a
  // matter of timing.
  RecordProperty("partials_seen", sawPartial);
}

TEST(ShardCid, RawCidForms) {
  // The well-known CID of no bytes.
  EXPECT_EQ(rawCIDForBytes({}), "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
  const Bytes data = toBytes("hello shard");
  const std::string hex = hexEncode(sha256(data));
  EXPECT_EQ(rawCIDForBytes(data), rawCIDForBytes(data));
  EXPECT_EQ(rawCIDForHash(hex), rawCIDForBytes(data));
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(rawCIDForHash(" 0x" + upper + " "), rawCIDForBytes(data));
  // The length is still 64, so it is the "g" and not a short digest that makes the result empty.
  EXPECT_EQ(rawCIDForHash(hex.substr(0, 63) + "g"), "");
  // The six characters after the "b" encode 30 bits, all within the four fixed bytes ahead of the
  // digest, so this prefix does not depend on the data.
  EXPECT_TRUE(rawCIDForBytes(data).starts_with("bafkrei"));
}

TEST(ShardCid, HexDecode) {
  struct Case {
    std::string in;
    std::string want;  // hex of the bytes, or the error
    bool ok;
  };
  // The explicit length 2 keeps the NUL in its string. A single quote is escaped in the message
  // and a double quote is not. The byte 0xC3 is reported as the character U+00C3, whose UTF-8 form
  // is C3 83.
  const std::vector<Case> cases = {
      {"0x0aBc", "0abc", true},
      {"abc", "0abc", true},
      {" \n0xff\t", "ff", true},
      {"", "", true},
      {"0X12", "invalid hex digit 'X'", false},
      {"g1", "invalid hex digit 'g'", false},
      {std::string("1\0", 2), "invalid hex digit '\\x00'", false},
      {"1'", "invalid hex digit '\\''", false},
      {"1\"", "invalid hex digit '\"'", false},
      {"\xc3\xa9", "invalid hex digit '\xc3\x83'", false},
  };
  for (const auto& c : cases) {
    auto r = hexDecode(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(hexEncode(*r), c.want) << c.in;
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.in;
    }
  }
}

TEST(ShardStore, CanonicalAccount) {
  // 38 zeros and "01" make 40 digits, a 20-byte address.
  const std::string hex = "0x" + std::string(38, '0') + "01";
  const std::string bech = canonicalAccount(hex);
  EXPECT_TRUE(bech.starts_with("korvel1")) << bech;
  // The "0X" prefix is accepted here, while hexDecode rejects it.
  EXPECT_EQ(canonicalAccount("  0X" + std::string(38, '0') + "01\n"), bech);
  // An address already in account form comes back unchanged, so applying the function twice is
  // harmless.
  EXPECT_EQ(canonicalAccount(" " + bech + " "), bech);
  EXPECT_EQ(canonicalAccount(" 0xnothex "), "0xnothex");
  EXPECT_EQ(canonicalAccount("  "), "");
}

}  // namespace shard_store_test
}  // namespace korvel::miner
