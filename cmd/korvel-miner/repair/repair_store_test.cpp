/*
 * Runs storeRepairShard against a real store in a temporary directory, covering each state the
 * target path can be in: absent, identical, damaged, good but different, and unreadable. Existing
 * copies are planted with putShard directly, and results are read back from disk. The last test
 * adds a disk guard with a faked free-space figure.
 */
#include "cmd/korvel-miner/repair/repair_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/korvel-miner/repair/repair_test_support.h"
#include "util/files.h"

namespace korvel::miner {
namespace repair_store_test {

using namespace repairtest;
namespace pb = ::korvel::storage::v1;

class RepairStoreTest : public ::testing::Test {
 protected:
  std::string path() const { return store_.shardPath(kIntent, task_.shard_hash()); }
  // Identifies the file itself and not its content, so a rewrite with equal bytes can still show.
  // A failed stat gives 0.
  ino_t inode() const {
    struct stat st {};
    return ::stat(path().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // A file that cannot be read comes back as empty bytes, which fails the comparison with a shard
  // instead of aborting the test.
  Bytes onDisk() const { return readFile(path()).value_or(Bytes{}); }

  // Members are initialised in this order: store_ needs the directory's path, and task_ needs
  // shards_.
  testdir::TempDir dir_;
  ShardStore store_{dir_.path()};
  std::vector<Bytes> shards_ = encodeSegment(4, 2, 5000);
  pb::RepairTask task_ = taskFor(shards_, 2);
};

TEST_F(RepairStoreTest, NewShardIsWritten) {
  ASSERT_TRUE(storeRepairShard(store_, nullptr, shards_[2], task_));
  EXPECT_EQ(onDisk(), shards_[2]);
}

TEST_F(RepairStoreTest, IdenticalFileIsKeptWithoutWriting) {
  ASSERT_TRUE(store_.putShard(kIntent, task_.shard_hash(), shards_[2]));
  const ino_t before = inode();
  ASSERT_TRUE(storeRepairShard(store_, nullptr, shards_[2], task_));
  EXPECT_EQ(inode(), before) << "rewritten";
}

TEST_F(RepairStoreTest, DamagedCopyIsReplaced) {
  Bytes flipped = shards_[2];
  flipped[4097] ^= 0x40;
  // A truncated copy and an empty one fail on length. The flipped one keeps its length, so it is
  // caught by the hash check alone.
  const Bytes cases[] = {Bytes(shards_[2].begin(), shards_[2].begin() + 4096), flipped, Bytes{}};
  for (const Bytes& damaged : cases) {
    ASSERT_TRUE(store_.putShard(kIntent, task_.shard_hash(), damaged));
    auto r = storeRepairShard(store_, nullptr, shards_[2], task_);
    ASSERT_TRUE(r.has_value()) << damaged.size() << ": " << r.error().message();
    EXPECT_EQ(onDisk(), shards_[2]);
  }
}

TEST_F(RepairStoreTest, GoodCopyIsNeverOverwrittenByOtherBytes) {
  ASSERT_TRUE(store_.putShard(kIntent, task_.shard_hash(), shards_[2]));
  // The task names shard 2 while the bytes are shard 3's, so the good copy on disk has to win.
  auto r = storeRepairShard(store_, nullptr, shards_[3], task_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "refusing to overwrite different shard " + task_.shard_hash() + " for intent intent-7");
  EXPECT_EQ(onDisk(), shards_[2]);
}

TEST_F(RepairStoreTest, Refusals) {
  pb::RepairTask noKey = task_;
  noKey.set_intent_id("../x");
  auto r = storeRepairShard(store_, nullptr, shards_[2], noKey);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "refusing to store shard \"" + task_.shard_hash() + "\" for intent \"../x\"");

  // A directory at the shard's path makes the read fail with something other than "not found",
  // which must be reported and not taken as an absent shard.
  std::filesystem::create_directories(path());
  auto unreadable = storeRepairShard(store_, nullptr, shards_[2], task_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with("read existing shard " + task_.shard_hash() +
                                                       " for intent intent-7: "))
      << unreadable.error().message();
}

TEST_F(RepairStoreTest, NewBytesPassThroughTheDiskGuardsReserve) {
  uint64_t free = 0;
  // The probe captures free by reference, so assigning to it later changes what the guard sees.
  DiskGuard guard(dir_.path(), 1'000'000,
                  [&](const std::string&) -> Result<uint64_t> { return free; });
  free = 1'000'000 + 4999;  // one byte short of reserve + shard
  auto refused = storeRepairShard(store_, &guard, shards_[2], task_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "data volume is nearly full; free up space and retry");
  // The reservation is refused before putShard is called, so nothing appears at the path.
  EXPECT_FALSE(std::filesystem::exists(path()));

  // Exactly reserve plus shard, 1,005,000 bytes, is enough: the limit itself is accepted.
  free = 1'000'000 + 5000;
  ASSERT_TRUE(storeRepairShard(store_, &guard, shards_[2], task_));
  EXPECT_EQ(onDisk(), shards_[2]);
  EXPECT_EQ(guard.inflight(), 0u) << "reservation given back";
}

}  // namespace
}  // namespace korvel::miner
