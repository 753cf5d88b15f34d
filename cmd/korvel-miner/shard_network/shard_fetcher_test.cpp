#include "cmd/korvel-miner/shard_network/shard_fetcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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
// the changed byte lies.
TEST_F(ReadCheckedShardTest, ACorruptStoredShardIsRefused) {
  const Bytes shard = shardOf(2 * 4096 + 9, 3);
  for (size_t at : {size_t{0}, shard.size() - 1}) {
    Bytes bad = shard;
    bad[at] ^= 1;
    const std::string root = storage::ShardHash(shard);
    const std::string cid = libp2p::Cid::rawSha256(shard).toString();
    ASSERT_TRUE(store_.putShard(kIntent, root, bad));
    ASSERT_TRUE(store_.putShard(kIntent, hexEncode(sha256(shard)), bad));
    for (const auto& [hash, c] : {std::pair<std::string, std::string>{root, ""}, {"", cid}}) {
      SCOPED_TRACE("byte " + std::to_string(at) + (hash.empty() ? " by cid" : " by hash"));
      auto got = readCheckedShard(store_, pool_, hash, c, kIntent);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), p2pnet::VerifyShard(hash, c, bad).error().text());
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
