/*
 * Checks msgCompleteRepair against commitments computed from the same generated bytes. taskFor
 * builds a consistent task, and the refusal cases then bend one field or pair the task with other
 * data. Successful messages are verified again from their own payload and path, and failures are
 * compared by exact error text.
 */
#include "cmd/korvel-miner/repair/repair_proof.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/base64.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {
namespace {

namespace pb = ::korvel::storage::v1;

// The i * 31 term alone repeats every 256 bytes. Adding i >> 8 shifts each 256-byte block, so the
// 4096-byte leaves of a 10,000-byte shard differ and a proof for the wrong leaf would not pass by
// accident.
Bytes pattern(size_t n, uint8_t seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

// The hash commits to data at leafSize, while leafIndex is stored unchecked, which lets the
// refusal cases ask for leaves that do not exist.
pb::RepairTask taskFor(BytesView data, int32_t leafSize, int32_t leafIndex) {
  pb::RepairTask t;
  t.set_task_id("intent-1:0:2");
  t.set_shard_hash(storage::BuildSectorCommitment(data, leafSize));
  t.set_shard_cid("bafk-cid");
  t.set_shard_size(static_cast<int64_t>(data.size()));
  t.set_proof_leaf_size(leafSize);
  t.set_proof_leaf_index(leafIndex);
  return t;
}

TEST(RepairProofTest, LastShortLeafOfATenThousandByteShard) {
  const Bytes data = pattern(10'000);
  auto msg = msgCompleteRepair(taskFor(data, 4096, 2), data, "korvel1signer");
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->signer(), "korvel1signer");
  EXPECT_EQ(msg->task_id(), "intent-1:0:2");
  EXPECT_EQ(msg->shard_cid(), "bafk-cid");
  EXPECT_EQ(msg->shard_size(), 10'000);
  EXPECT_EQ(msg->proof_leaf_index(), 2);
  // Three leaves (4096, 4096 and 1808 bytes) need two levels of hashing to reach the root, hence
  // two path entries.
  ASSERT_EQ(msg->proof_merkle_path_size(), 2);
  auto leaf = base64Decode(msg->proof_leaf_payload_base64());
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(*leaf, Bytes(data.begin() + 8192, data.end()));
  EXPECT_EQ(leaf->size(), 1808u);
  // What the chain checks: the payload's hash climbs the path to the shard hash.
  const std::vector<std::string> path(msg->proof_merkle_path().begin(),
                                      msg->proof_merkle_path().end());
  EXPECT_TRUE(storage::VerifyMerkleProof(msg->shard_hash(), storage::HashBytes(*leaf), 2, path));
  // msgCompleteRepair does not set these three fields, so they keep their protobuf defaults.
  EXPECT_TRUE(msg->relayer().empty());
  EXPECT_TRUE(msg->signature().empty());
  EXPECT_EQ(msg->nonce(), 0u);
}

// 3000 bytes fit in one 4096-byte leaf, so the leaf's hash is already the root and there is no
// sibling to list.
TEST(RepairProofTest, OneLeafShardHasAnEmptyPath) {
  const Bytes data = pattern(3000);
  auto msg = msgCompleteRepair(taskFor(data, 4096, 0), data, "s");
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->proof_merkle_path_size(), 0);
  EXPECT_EQ(msg->shard_hash(), storage::HashBytes(data));
}

TEST(RepairProofTest, Refusals) {
  const Bytes data = pattern(10'000);
  const Bytes other = pattern(10'000, 99);
  // Changes just the letter case of the hash, which shows that the commitment is compared as exact
  // text.
  auto upper = [&] {
    auto t = taskFor(data, 4096, 1);
    std::string h = t.shard_hash();
    std::transform(h.begin(), h.end(), h.begin(), ::toupper);
    t.set_shard_hash(h);
    return t;
  };
  // The commitment is computed at 4096 and the leaf size replaced afterwards, so sizes such as 0
  // or -5 reach msgCompleteRepair without going through BuildSectorCommitment.
  auto withLeaf = [&](int32_t size, int32_t index) {
    auto t = taskFor(data, 4096, index);
    t.set_proof_leaf_size(size);
    return t;
  };
  // Index 3 is the first one past the end, since 10,000 bytes at 4096 hold leaves 0 to 2. Both
  // index errors come from the proof builder and are passed on unchanged.
  const struct {
    const char* name;
    pb::RepairTask task;
    std::string want;
  } cases[] = {
      {"no leaf size", withLeaf(0, 0), "repair task intent-1:0:2 names no leaf size"},
      {"negative leaf size", withLeaf(-5, 0), "repair task intent-1:0:2 names no leaf size"},
      {"leaf below range", withLeaf(1023, 0),
       "repair task leaf size 1023 is outside the accepted range [1024, 1048576]"},
      {"leaf above range", withLeaf(1'048'577, 0),
       "repair task leaf size 1048577 is outside the accepted range [1024, 1048576]"},
      {"index past the leaves", taskFor(data, 4096, 3), "leaf index out of range"},
      {"negative index", taskFor(data, 4096, -1), "leaf index out of range"},
      {"upper-case hash", upper(),
       "rebuilt shard does not match repair task commitment " + upper().shard_hash()},
      {"another shard's hash", taskFor(other, 4096, 0),
       "rebuilt shard does not match repair task commitment " +
           taskFor(other, 4096, 0).shard_hash()},
  };
  for (const auto& c : cases) {
    auto msg = msgCompleteRepair(c.task, data, "s");
    ASSERT_FALSE(msg.has_value()) << c.name;
    EXPECT_EQ(msg.error().message(), c.want) << c.name;
  }
}

// Ten bytes beyond one full leaf make leaf 1 a 10-byte tail: 1034 bytes at leaf size 1024, for
// example. Both limits must be accepted, and the payload must hold just that tail.
TEST(RepairProofTest, LeafSizeBoundsAreInclusive) {
  for (int32_t leaf : {1024, 1'048'576}) {
    const Bytes data = pattern(static_cast<size_t>(leaf) + 10);
    auto msg = msgCompleteRepair(taskFor(data, leaf, 1), data, "s");
    ASSERT_TRUE(msg.has_value()) << leaf << ": " << msg.error().message();
    EXPECT_EQ(base64Decode(msg->proof_leaf_payload_base64())->size(), 10u);
  }
}

}  // namespace
}  // namespace korvel::miner
