#include "cmd/korvel-miner/shard_network/shard_fetcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "cmd/korvel-miner/store/shard_store_testdir.h"
#include "crypto/sha256.h"
#include "libp2p/multiformats/cid.h"
#include "p2pnet/verify_shard.h"
#include "util/hex.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {
namespace {

Bytes shardOf(size_t size, uint8_t seed) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed);
  return out;
}

// Shards as the store files them: under the Merkle root, or under the sha2-256 digest.
class ReadCheckedShardTest : public ::testing::Test {
 protected:
  ReadCheckedShardTest() : store_(tmp_ / "shards") {
    std::filesystem::create_directory(store_.dir());
  }

  std::string putByRoot(const Bytes& shard) {
    const std::string root = storage::ShardHash(shard);
    EXPECT_TRUE(store_.putShard(kIntent, root, shard));
    return root;
  }
  std::string putByDigest(const Bytes& shard) {
    EXPECT_TRUE(store_.putShard(kIntent, hexEncode(sha256(shard)), shard));
    return libp2p::Cid::rawSha256(shard).toString();
  }

  static constexpr std::string_view kIntent = "deal_1";
  testdir::TempDir tmp_;
  ShardStore store_;
  ShardBufferPool pool_{8 << 20};
};

// A buffer back from a larger shard carries only the next shard's bytes, by hash or by CID.
TEST_F(ReadCheckedShardTest, ReusedBuffersHoldExactlyTheShardAsked) {
  const Bytes large = shardOf(3 * 4096 + 100, 1);
  const Bytes small = shardOf(4096 + 1, 2);
  const std::string largeRoot = putByRoot(large);
  const std::string smallCid = putByDigest(small);
  const std::string smallRoot = putByRoot(small);

  auto first = readCheckedShard(store_, pool_, largeRoot, "", kIntent);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->verified);
  EXPECT_TRUE(std::ranges::equal(first->bytes.view(), large));
  const uint8_t* reused = first->bytes.data();
  first->bytes = ShardBuffer();

  auto byCid = readCheckedShard(store_, pool_, "", smallCid, kIntent);
  ASSERT_TRUE(byCid) << byCid.error().text();
  EXPECT_EQ(byCid->bytes.data(), reused);
  EXPECT_TRUE(std::ranges::equal(byCid->bytes.view(), small));
  byCid->bytes = ShardBuffer();

  auto both = readCheckedShard(store_, pool_, "0x" + smallRoot, "", kIntent);
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_TRUE(std::ranges::equal(both->bytes.view(), small));
}

// A stored file that no longer matches its name is refused with the check's own text, wherever
// the changed byte lies: on one thread, and split in parts across helpers (large by hash).
TEST_F(ReadCheckedShardTest, ACorruptStoredShardIsRefused) {
  p2pnet::WorkerPool helpers(2);
  for (size_t size : {size_t{2 * 4096 + 9}, size_t{300 * 1024 + 17}, size_t{1024 * 1024 + 4101}}) {
    const Bytes shard = shardOf(size, 3);
    // Part edges of one halving (256 KiB, 1 MiB) and of two (512 KiB).
    for (size_t at : {size_t{0}, size_t{256 * 1024 - 1}, size_t{256 * 1024}, size_t{512 * 1024},
                      size_t{1024 * 1024}, shard.size() - 1}) {
      if (at >= size) continue;
      Bytes bad = shard;
      bad[at] ^= 1;
      const std::string root = storage::ShardHash(shard);
      const std::string cid = libp2p::Cid::rawSha256(shard).toString();
      ASSERT_TRUE(store_.putShard(kIntent, root, bad));
      ASSERT_TRUE(store_.putShard(kIntent, hexEncode(sha256(shard)), bad));
      const std::pair<std::string, std::string> requests[] = {
          {root, ""}, {"0x" + root, ""}, {"", cid}};
      for (const auto& [hash, c] : requests) {
        for (p2pnet::WorkerPool* h : {static_cast<p2pnet::WorkerPool*>(nullptr), &helpers}) {
          SCOPED_TRACE(std::to_string(size) + " bytes, byte " + std::to_string(at) +
                       (hash.empty() ? " by cid" : " by hash") + (h ? " split" : ""));
          auto got = readCheckedShard(store_, pool_, hash, c, kIntent, h);
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().text(), p2pnet::VerifyShard(hash, c, bad).error().text());
        }
      }
    }
  }
}

// Reads shared with a helper (halves by hash, hashing behind the read by cid) give the whole
// shard exactly, also when every helper is busy and the fetch does all of it itself.
TEST_F(ReadCheckedShardTest, HelpedReadsHoldTheWholeShard) {
  const Bytes shard = shardOf(1024 * 1024 + 4096 * 3 + 5, 9);
  const std::string root = putByRoot(shard);
  const std::string cid = putByDigest(shard);
  // Declared before the helpers, so they outlive the blocking job that the helpers join.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  p2pnet::WorkerPool helpers(1);
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "helpers busy" : "helpers free");
    if (busy) {
      release = false;  // no job holds mu yet
      helpers.post([&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
      });
    }
    auto byHash = readCheckedShard(store_, pool_, root, "", kIntent, &helpers);
    auto byCid = readCheckedShard(store_, pool_, "", cid, kIntent, &helpers);
    auto both = readCheckedShard(store_, pool_, root, cid, kIntent, &helpers);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    for (auto* got : {&byHash, &byCid, &both}) {
      ASSERT_TRUE(*got) << got->error().text();
      EXPECT_TRUE((*got)->verified);
      EXPECT_TRUE(std::ranges::equal((*got)->bytes.view(), shard));
    }
  }
}

TEST_F(ReadCheckedShardTest, RequestsWithoutAKeyOrAShard) {
  EXPECT_EQ(readCheckedShard(store_, pool_, "", "", kIntent).error().text(),
            "shard request needs a hash or a sha2-256 cid");
  EXPECT_EQ(readCheckedShard(store_, pool_, "ab", "", kIntent).error().text(),
            "no such shard \"ab\" for intent \"deal_1\"");
}

}  // namespace
}  // namespace korvel::miner
