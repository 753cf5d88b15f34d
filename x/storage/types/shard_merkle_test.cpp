/*
 * Checks the shard tree from three sides: against fixed digests, against a second tree built level
 * by level in LevelTree, and by its own properties, such as a path proving its leaf and failing at
 * the next index. The one-shot functions come first; the streaming hasher is then fed the same
 * bytes in random pieces and must agree with them. Random data and cuts come from generators with
 * fixed seeds, so a failing run repeats exactly.
 */
#include "x/storage/types/shard_merkle.h"

#include <random>

#include <gtest/gtest.h>

namespace korvel::storage {
namespace {

// The SHA-256 of no bytes. Empty data has one empty leaf and a lone leaf is its own root, so this
// is also the root of empty data at any positive leaf size.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Byte i is (i * mul + add) % mod. The default 251 does not divide 4096, so neighbouring full
// leaves differ: 4096 % 251 = 80, and leaf 1 starts with byte 80 where leaf 0 starts with 0. With
// mod 256 the bytes repeat every 256, so full 4096-byte leaves are alike.
Bytes pattern(size_t n, unsigned mul = 1, unsigned add = 0, unsigned mod = 251) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * mul + add) % mod);
  return out;
}

// The tree exactly as the rule states it, level by level, for comparison with the streaming
// builder.
struct LevelTree {
  // levels[0] holds the leaf texts and the last level holds the root alone; 5 leaves give levels
  // of 5, 3, 2 and 1.
  std::vector<std::vector<std::string>> levels;

  // leafSize must be positive: otherwise there are no leaves, and root() would read the front of
  // an empty level.
  LevelTree(BytesView data, int64_t leafSize) {
    levels.push_back(leafHashes(data, leafSize));
    while (levels.back().size() > 1) {
      // A reference into levels, which the push_back at the end of the round may invalidate. It is
      // therefore taken anew each round, and next is complete before it is pushed.
      const auto& cur = levels.back();
      std::vector<std::string> next;
      for (size_t i = 0; i < cur.size(); i += 2) {
        const std::string& right = i + 1 < cur.size() ? cur[i + 1] : cur[i];
        next.push_back(HashBytes(cur[i] + right));
      }
      levels.push_back(std::move(next));
    }
  }
  const std::string& root() const { return levels.back().front(); }
  // index ^ 1 is the other node of the pair, and halving the index moves to the parent. For leaf 2
  // of 3, sibling 3 does not exist, so the leaf's own text is taken; then index 1 takes node 0 of
  // the next level. The root level is skipped, so a single leaf has an empty path.
  std::vector<std::string> path(size_t index) const {
    std::vector<std::string> out;
    for (size_t l = 0; l + 1 < levels.size(); ++l) {
      size_t sib = index ^ 1;
      out.push_back(sib < levels[l].size() ? levels[l][sib] : levels[l][index]);
      index /= 2;
    }
    return out;
  }
};

TEST(ShardMerkle, EmptyInputsAllGiveTheHashOfNothing) {
  EXPECT_EQ(HashBytes(BytesView{}), kEmptyHash);
  EXPECT_EQ(MerkleRoot({}), kEmptyHash);
  // The leaf size cannot matter here, since there is nothing to cut.
  for (int64_t leaf : {1, 7, 4096, 1 << 20}) {
    EXPECT_EQ(BuildSectorCommitment({}, leaf), kEmptyHash) << leaf;
  }
  EXPECT_EQ(ShardHash({}), kEmptyHash);
  ASSERT_EQ(leafHashes({}, 4096).size(), 1u);
}

TEST(ShardMerkle, ShardOfAtMostOneLeafHashesAsPlainSha256) {
  // 63, 64 and 65 lie around SHA-256's 64-byte block, 4095 and 4096 at the end of the first leaf.
  for (size_t n : {1, 2, 63, 64, 65, 1000, 4095, 4096}) {
    Bytes data = pattern(n, 13, 5, 256);
    EXPECT_EQ(ShardHash(data), HashBytes(data)) << n;
  }
  // One byte more makes a second leaf.
  Bytes data = pattern(4097);
  EXPECT_NE(ShardHash(data), HashBytes(data));
}

TEST(ShardMerkle, KnownRoots) {
  // Computed independently (inner nodes over the children's hex texts).
  EXPECT_EQ(ShardHash(pattern(10000)),
            "e611ca7c123df0bcab7b7de36c04abda3ac86d8da09607b179310e09687c3486");
  // Six leaves, the last of 17 bytes, in levels of 6, 3, 2 and 1: here the self-pairing falls on
  // an inner level, not among the leaves as with the three leaves of 10000 bytes.
  EXPECT_EQ(ShardHash(pattern(5 * 4096 + 17, 7, 3, 256)),
            "624adac73b49025f62dd3f567028175290266899ad2734e4a44a92ec5cf34555");
}

TEST(ShardMerkle, ThreeLeavesPairTheLastWithItself) {
  const std::string a = HashBytes("a"), b = HashBytes("b"), c = HashBytes("c");
  const std::string ab = HashBytes(a + b), cc = HashBytes(c + c);
  std::vector<std::string> leaves = {a, b, c};
  EXPECT_EQ(MerkleRoot(leaves), HashBytes(ab + cc));
  EXPECT_EQ(MerkleRoot(leaves), "0bdf27bf7ec894ca7cadfe491ec1a3ece840f117989e8c5e9bd7086467bf6c38");

  // Data "abc" cut at one byte gives the same leaves.
  auto proof = BuildMerkleProofForLeaf(asBytes("abc"), 1, 2);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->leafHash, c);
  // Leaf 2 has no right neighbour, so its first sibling is its own hash; one level up, its parent
  // cc is the right node and ab its sibling.
  EXPECT_EQ(proof->path, (std::vector<std::string>{c, ab}));
  EXPECT_EQ(proof->root, MerkleRoot(leaves));
}

// Every size that splits, joined from its halves, gives the root of the whole: leaf counts just
// below, at and above powers of two, with and without a short last leaf.
TEST(ShardMerkle, HalvesJoinToTheRootOfTheWhole) {
  const int64_t leaf = 64;
  for (uint64_t leaves : {2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 33, 100}) {
    for (uint64_t tail : {0, 1, 63}) {
      // The leaf count stays at leaves whatever the tail: with 5 leaves, tail 0 gives 5 * 64 = 320
      // bytes and tail 1 gives 4 * 64 + 1 = 257.
      const uint64_t size = (tail == 0 ? leaves : leaves - 1) * leaf + tail;
      const Bytes data = pattern(size, 11, 3, 256);
      const uint64_t split = shardSplit(size, leaf);
      ASSERT_GT(split, 0u) << size;
      ASSERT_LT(split, size);
      const uint64_t leftLeaves = split / leaf;
      EXPECT_EQ(split % leaf, 0u);
      // Clearing the lowest set bit leaves zero only for a power of two. The left part must be
      // one, or it would not be a full subtree under the root.
      EXPECT_EQ(leftLeaves & (leftLeaves - 1), 0u) << "a power of two";
      const BytesView whole(data);
      // The right part can be the lower tree. With 5 leaves the split is 4 + 1, and the lone right
      // leaf has to be paired with itself twice before it meets the left root. The two roots alone
      // do not tell how often, so the join also needs the size.
      EXPECT_EQ(joinShardHalves(BuildSectorCommitment(whole.first(split), leaf),
                                BuildSectorCommitment(whole.subspan(split), leaf), size, leaf),
                BuildSectorCommitment(data, leaf))
          << size;
    }
  }
  EXPECT_EQ(shardSplit(5 * 4096 + 17), 4u * 4096);
  // 64 MiB is 16384 leaves, itself a power of two, so the left part is exactly half and not the
  // whole.
  EXPECT_EQ(shardSplit(64u << 20), 32u << 20);
  for (uint64_t size : {0, 1, 4096}) EXPECT_EQ(shardSplit(size), 0u) << size;
  EXPECT_EQ(shardSplit(10, 0), 0u);
  // The known root of a 5-leaf shard with a short tail, from its halves.
  const Bytes known = pattern(5 * 4096 + 17, 7, 3, 256);
  const BytesView k(known);
  // The left part has four leaves and the right one two (4096 and 17 bytes), so the right root is
  // paired with itself once before the join.
  EXPECT_EQ(
      joinShardHalves(ShardHash(k.first(4 * 4096)), ShardHash(k.subspan(4 * 4096)), known.size()),
      "624adac73b49025f62dd3f567028175290266899ad2734e4a44a92ec5cf34555");
}

TEST(ShardMerkle, MerkleRootTakesTextsAsTheyAre) {
  // Segment roots are built over hashes as written; upper case changes the root.
  const std::string a = HashBytes("a"), b = HashBytes("b");
  std::string upper = b;
  // toupper leaves digits as they are, so only the letters a to f change.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  std::vector<std::string> lower = {a, b}, mixed = {a, upper};
  EXPECT_NE(MerkleRoot(lower), MerkleRoot(mixed));
  EXPECT_EQ(MerkleRoot(mixed), HashBytes(a + upper));
  std::vector<std::string> one = {"not-a-hash"};
  // A single text is returned without being hashed or checked for form.
  EXPECT_EQ(MerkleRoot(one), "not-a-hash");
}

TEST(ShardMerkle, LeafSizeNotPositive) {
  Bytes data = pattern(100);
  // The three functions report the same condition in three ways: an empty text, an empty list and
  // an error.
  for (int64_t leaf : {0, -1, -4096}) {
    EXPECT_EQ(BuildSectorCommitment(data, leaf), "");
    EXPECT_TRUE(leafHashes(data, leaf).empty());
    auto proof = BuildMerkleProofForLeaf(data, leaf, 0);
    ASSERT_FALSE(proof.has_value());
    EXPECT_EQ(proof.error().text(), "leaf size must be positive");
  }
}

TEST(ShardMerkle, LeafIndexOutOfRange) {
  struct Case {
    // Empty data still has leaf 0, so index 1 is its first bad one. Ten bytes cut at 3 give leaves
    // 0 to 3, the last of one byte, so 4 is out of range.
    size_t size;
    int64_t leaf, index;
  } cases[] = {{0, 4096, 1}, {0, 4096, -1}, {4096, 4096, 1}, {4097, 4096, 2}, {10, 3, 4}};
  for (const auto& c : cases) {
    auto proof = BuildMerkleProofForLeaf(pattern(c.size), c.leaf, c.index);
    ASSERT_FALSE(proof.has_value()) << c.size << " " << c.index;
    EXPECT_EQ(proof.error().text(), "leaf index out of range");
  }
  // The last valid index of each works.
  EXPECT_TRUE(BuildMerkleProofForLeaf({}, 4096, 0).has_value());
  EXPECT_TRUE(BuildMerkleProofForLeaf(pattern(4097), 4096, 1).has_value());
  EXPECT_TRUE(BuildMerkleProofForLeaf(pattern(10), 3, 3).has_value());
}

TEST(ShardMerkle, EveryLeafPathMatchesTheLevelTreeAndVerifies) {
  std::mt19937 rng(7);
  // Counts up to 37 put unpaired nodes on many levels: 37 leaves give levels of 37, 19, 10, 5, 3,
  // 2 and 1.
  for (size_t leaves = 1; leaves <= 37; ++leaves) {
    const int64_t leafSize = 5;
    // Every third count gets a short last leaf. Taking off 2 of its 5 bytes leaves 3, so the leaf
    // count does not change.
    Bytes data(leaves * leafSize - (leaves % 3 == 0 ? 2 : 0));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    LevelTree tree(data, leafSize);
    ASSERT_EQ(BuildSectorCommitment(data, leafSize), tree.root()) << leaves;
    for (size_t i = 0; i < leaves; ++i) {
      auto proof = BuildMerkleProofForLeaf(data, leafSize, static_cast<int64_t>(i));
      ASSERT_TRUE(proof.has_value());
      EXPECT_EQ(proof->leafHash, tree.levels[0][i]);
      EXPECT_EQ(proof->path, tree.path(i)) << leaves << "/" << i;
      EXPECT_EQ(proof->root, tree.root());
      EXPECT_TRUE(
          VerifyMerkleProof(tree.root(), proof->leafHash, static_cast<int64_t>(i), proof->path));
      // The path of leaf i does not prove the next index.
      if (leaves > 1 && i + 1 < leaves) {
        // The last leaf is left out because in a tree with an odd leaf count it pairs with itself,
        // and swapping the sides gives the same text: with 3 leaves, the path of leaf 2 leads to
        // the same root at index 3.
        EXPECT_FALSE(VerifyMerkleProof(tree.root(), proof->leafHash, static_cast<int64_t>(i + 1),
                                       proof->path));
      }
    }
  }
}

TEST(ShardMerkle, StreamingInPiecesGivesTheSameRootAndPath) {
  Bytes data = pattern(9 * 4096 + 123, 31, 1, 256);
  auto whole = BuildMerkleProofForLeaf(data, 4096, 6);
  ASSERT_TRUE(whole.has_value());
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    ShardHasher hasher(4096, 6);
    size_t off = 0;
    while (off < data.size()) {
      // A piece may be empty, which must change nothing, or up to 8999 bytes long and so cross
      // more than one leaf edge.
      size_t n = std::min<size_t>(rng() % 9000, data.size() - off);
      hasher.update(BytesView(data).subspan(off, n));
      off += n;
    }
    // Read before finish(), which starts the count over.
    EXPECT_EQ(hasher.bytesSeen(), data.size());
    auto out = hasher.finish();
    EXPECT_TRUE(hasher.trackedFound());
    EXPECT_EQ(out.root, whole->root);
    EXPECT_EQ(out.path, whole->path);
    EXPECT_EQ(out.leafHash, whole->leafHash);
  }
  // A finished hasher starts over.
  ShardHasher hasher;
  hasher.update(data);
  EXPECT_EQ(hasher.finish().root, whole->root);
  EXPECT_EQ(hasher.finish().root, kEmptyHash);
}

// The root and the whole shard's SHA-256 from one pass: the same as the two passes for any cut
// of the data, on and off leaf edges, and for the sizes at the tree's own edges.
TEST(ShardMerkle, DigestsInOnePassMatchRootAndPlainSha256) {
  std::mt19937 rng(5);
  // Every size is written as size_t because a braced list in a range-for needs one element type.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097},
                            size_t{3 * 4096}, size_t{9 * 4096 + 123}}) {
    const Bytes data = pattern(size, 7, 3, 256);
    const std::string root = ShardHash(data);
    const Hash256 plain = sha256(data);
    const ShardDigests once = shardDigests(data);
    EXPECT_EQ(once.root, root) << size;
    EXPECT_EQ(once.sha256, plain) << size;
    for (int round = 0; round < 5; ++round) {
      // No tracked leaf, but the whole digest is on; without that flag finishDigests() would give
      // a zero sha256.
      ShardHasher hasher(kShardLeafSize, -1, true);
      for (size_t off = 0; off < data.size();) {
        const size_t n = std::min<size_t>(rng() % 9000 + 1, data.size() - off);
        hasher.update(BytesView(data).subspan(off, n));
        off += n;
      }
      const ShardDigests streamed = hasher.finishDigests();
      EXPECT_EQ(streamed.root, root) << size;
      EXPECT_EQ(streamed.sha256, plain) << size;
      // It starts over after each shard.
      EXPECT_EQ(hasher.finishDigests().sha256, sha256(BytesView{}));
    }
  }
}

TEST(ShardMerkle, PathLengthIsTheTreeDepth) {
  // 2^12 leaves of one byte give a path of 12 entries; one leaf more makes it 13.
  Bytes data(1 << 12, 0x5a);
  auto proof = BuildMerkleProofForLeaf(data, 1, (1 << 12) - 1);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->path.size(), 12u);
  EXPECT_TRUE(VerifyMerkleProof(proof->root, proof->leafHash, (1 << 12) - 1, proof->path));
  // The 4097th leaf stands alone on twelve levels and meets the full left subtree only on the
  // thirteenth, so its path is twelve times its own ancestor and then the left root.
  data.push_back(0x5a);
  proof = BuildMerkleProofForLeaf(data, 1, 1 << 12);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->path.size(), 13u);
  EXPECT_TRUE(VerifyMerkleProof(proof->root, proof->leafHash, 1 << 12, proof->path));
}

TEST(ShardMerkle, VerifyRefusesMalformedInput) {
  Bytes data = pattern(3 * 4096);
  auto proof = BuildMerkleProofForLeaf(data, 4096, 1);
  ASSERT_TRUE(proof.has_value());
  const std::string root = proof->root;
  EXPECT_TRUE(VerifyMerkleProof(root, proof->leafHash, 1, proof->path));
  EXPECT_FALSE(VerifyMerkleProof("", proof->leafHash, 1, proof->path));
  EXPECT_FALSE(VerifyMerkleProof(root, "", 1, proof->path));
  EXPECT_FALSE(VerifyMerkleProof(root, proof->leafHash, -1, proof->path));
  // Index 0 puts the leaf on the left of its pair, index 1 on the right, so the same path gives
  // another parent.
  EXPECT_FALSE(VerifyMerkleProof(root, proof->leafHash, 0, proof->path));
  std::string upper = root;
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  upper[63] = static_cast<char>(std::toupper(upper[63]));
  // Guards the next check: if both changed characters were digits, upper would still equal root.
  ASSERT_NE(upper, root);
  EXPECT_FALSE(VerifyMerkleProof(upper, proof->leafHash, 1, proof->path));
  // Without its last entry the path ends one level below the root, at a text that is not the root.
  auto shortPath = proof->path;
  shortPath.pop_back();
  EXPECT_FALSE(VerifyMerkleProof(root, proof->leafHash, 1, shortPath));
  // Index bits above the path are ignored: with a two-entry path, 1 + 4 proves as 1.
  EXPECT_TRUE(VerifyMerkleProof(root, proof->leafHash, 1 + 4, proof->path));
}

TEST(ShardMerkle, SingleLeafTreeHasEmptyPath) {
  Bytes data = pattern(100);
  auto proof = BuildMerkleProofForLeaf(data, 4096, 0);
  ASSERT_TRUE(proof.has_value());
  EXPECT_TRUE(proof->path.empty());
  EXPECT_EQ(proof->root, proof->leafHash);
  // With no siblings to fold in, the leaf hash is compared with the root directly.
  EXPECT_TRUE(VerifyMerkleProof(proof->root, proof->leafHash, 0, {}));
  EXPECT_FALSE(VerifyMerkleProof(proof->root, HashBytes("x"), 0, {}));
}

TEST(ShardMerkle, ExpectedLeafLength) {
  // The rows near INT64_MAX guard against overflow, as index times leaf size may not fit.
  // INT64_MAX / 4096 is 2^51 - 1; that leaf starts at 2^63 - 4096 and so has 4095 bytes left,
  // while the one before it is full.
  struct Case {
    int64_t index, leaf, size, want;
  } cases[] = {
      {0, 4096, 10000, 4096},
      {1, 4096, 10000, 4096},
      {2, 4096, 10000, 1808},
      {3, 4096, 10000, 0},
      {0, 0, 10000, 0},
      {0, -1, 10000, 0},
      {0, 4096, 0, 0},
      {1, 4096, 8192, 4096},
      {2, 4096, 8192, 0},
      {INT64_MAX, 4096, 10000, 0},
      {INT64_MAX / 4096 - 1, 4096, INT64_MAX, 4096},
      {INT64_MAX / 4096, 4096, INT64_MAX, 4095},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpectedLeafLength(c.index, c.leaf, c.size), c.want)
        << c.index << " " << c.leaf << " " << c.size;
  }
}

TEST(ShardMerkle, MinerSeal) {
  // The seal hashes the commitment as hex text, joined to the address by a colon, and not its raw
  // 32 bytes.
  const std::string commitment = ShardHash(pattern(10000));
  EXPECT_EQ(MinerSeal(commitment, "korvel1qqqsyqcyq5rqwzqfpg9scrgwpugpzysn3pqp0g"),
            "edda00cd8dc31307824ed1d370352dd7c6c45d909c552fd6ea9e781ebbf05bda");
}

}  // namespace
}  // namespace korvel::storage
