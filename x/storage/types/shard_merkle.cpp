/*
 * Computes SHA-256 Merkle roots and single-leaf proofs over a shard's bytes, and checks such
 * proofs. Nodes are hashed as lowercase hex text, and the last node of an odd level pairs with
 * itself; the one-shot, streaming and split-and-join routes share both rules, so their roots
 * agree. In ShardHasher, update() cuts the bytes into leaves, push() merges finished nodes
 * upwards, and finish() closes the odd edges, returns root and path, and resets for the next
 * shard.
 */
#include "x/storage/types/shard_merkle.h"

#include <cstring>
#include <stdexcept>

#include "crypto/sha256_direct.h"

namespace korvel::storage {

namespace {

using Node = ShardHasher::Node;

constexpr char kHexDigits[] = "0123456789abcdef";

Node toNode(const Hash256& digest) {
  Node out;
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 0x0f];
  }
  return out;
}

std::string toText(const Node& node) { return std::string(node.data(), node.size()); }

Node hashNode(BytesView data) { return toNode(sha256Direct(data)); }

// The parent is the hash of 128 hex characters, the same as hashConcat gives for these nodes as
// text. Hashing raw digests instead would change every root.
Node combine(const Node& left, const Node& right) {
  uint8_t buf[128];
  std::memcpy(buf, left.data(), 64);
  std::memcpy(buf + 64, right.data(), 64);
  return hashNode(BytesView(buf, sizeof buf));
}

// scratch is reused between calls to save allocations. Its old content is overwritten, so neither
// input may point into it.
std::string hashConcat(std::string_view left, std::string_view right, std::string& scratch) {
  scratch.assign(left);
  scratch.append(right);
  return HashBytes(std::string_view(scratch));
}

}  // namespace

std::string HashBytes(BytesView data) { return toText(hashNode(data)); }

std::string HashBytes(std::string_view text) { return HashBytes(asBytes(text)); }

// No leaves gives the hash of empty input, and a single leaf is its own root. Leaves a, b, c give
// H(H(a+b) + H(c+c)).
std::string MerkleRoot(std::span<const std::string> leaves) {
  if (leaves.empty()) return HashBytes(BytesView{});
  std::vector<std::string> level(leaves.begin(), leaves.end());
  std::string scratch;
  while (level.size() > 1) {
    std::vector<std::string> next;
    next.reserve((level.size() + 1) / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      const std::string& right = i + 1 < level.size() ? level[i + 1] : level[i];
      next.push_back(hashConcat(level[i], right, scratch));
    }
    level = std::move(next);
  }
  return std::move(level.front());
}

// Ten bytes at leaf size 4 give leaves of 4, 4 and 2 bytes, the last hashed without padding. Empty
// data still has one leaf.
std::vector<std::string> leafHashes(BytesView data, int64_t leafSize) {
  std::vector<std::string> out;
  if (leafSize <= 0) return out;
  if (data.empty()) {
    out.push_back(HashBytes(data));
    return out;
  }
  const auto step = static_cast<uint64_t>(leafSize);
  out.reserve(data.size() / step + 1);
  for (uint64_t off = 0; off < data.size(); off += step) {
    out.push_back(HashBytes(data.subspan(off, std::min<uint64_t>(step, data.size() - off))));
  }
  return out;
}

std::string BuildSectorCommitment(BytesView data, int64_t leafSize) {
  if (leafSize <= 0) return {};
  ShardHasher hasher(leafSize);
  hasher.update(data);
  return hasher.finish().root;
}

std::string ShardHash(BytesView data) { return BuildSectorCommitment(data, kShardLeafSize); }

Result<MerkleLeafProof> BuildMerkleProofForLeaf(BytesView data, int64_t leafSize,
                                                int64_t leafIndex) {
  if (leafSize <= 0) return fail("leaf size must be positive");
  const auto step = static_cast<uint64_t>(leafSize);
  // Both terms are below 2^63, so the sum cannot wrap.
  const uint64_t count = data.empty() ? 1 : (data.size() + step - 1) / step;
  // Empty data counts as one leaf, so index 0 is valid there. Past this check the tracked leaf
  // exists, so finish() fills in its hash and path.
  if (leafIndex < 0 || static_cast<uint64_t>(leafIndex) >= count) {
    return fail("leaf index out of range");
  }
  ShardHasher hasher(leafSize, leafIndex);
  hasher.update(data);
  return hasher.finish();
}

bool VerifyMerkleProof(std::string_view root, std::string_view leafHash, int64_t leafIndex,
                       std::span<const std::string> path) {
  if (root.empty() || leafHash.empty() || leafIndex < 0) return false;
  auto index = static_cast<uint64_t>(leafIndex);
  std::string current(leafHash);
  std::string scratch;
  for (const std::string& entry : path) {
    // An odd index means the current node is the right child, so the entry goes on its left. Leaf
    // 5 is right, left, right as index runs 5, 2, 1.
    current = (index & 1) != 0 ? hashConcat(entry, current, scratch)
                               : hashConcat(current, entry, scratch);
    index /= 2;
  }
  return current == root;
}

// For a 10-byte shard at leaf size 4, leaf 1 has 4 bytes, leaf 2 starts at 8 and has 2, and leaf 3
// starts past the end and has 0.
int64_t ExpectedLeafLength(int64_t leafIndex, int64_t leafSize, int64_t shardSize) {
  if (leafSize <= 0) return 0;
  int64_t offset = 0;
  // An offset past the 64-bit range lies past any shard.
  if (__builtin_mul_overflow(leafIndex, leafSize, &offset)) return 0;
  int64_t end = 0;
  const bool endOverflows = __builtin_add_overflow(offset, leafSize, &end);
  if (!endOverflows && end <= shardSize) return leafSize;
  if (offset < shardSize) {
    int64_t tail = 0;
    if (__builtin_sub_overflow(shardSize, offset, &tail)) return 0;
    return tail;
  }
  return 0;
}

std::string MinerSeal(std::string_view sectorCommitment, std::string_view minerAddress) {
  std::string text;
  text.reserve(sectorCommitment.size() + 1 + minerAddress.size());
  text.append(sectorCommitment).append(":").append(minerAddress);
  return HashBytes(std::string_view(text));
}

namespace {

// Leaves of `size` bytes at `step` bytes a leaf, the last one maybe short.
uint64_t leafCount(uint64_t size, uint64_t step) {
  // Rounds up without adding to size, which could wrap near the 64-bit limit.
  return size / step + (size % step != 0 ? 1 : 0);
}

// Levels above the leaves of a tree over `leaves` leaves: 0 for one.
unsigned heightOf(uint64_t leaves) {
  unsigned h = 0;
  while ((uint64_t{1} << h) < leaves) ++h;
  return h;
}

}  // namespace

// The left part takes the largest power of two of leaves that still leaves some for the right. At
// leaf size 4, five leaves split at byte 16 and four at byte 8; a single leaf gives 0.
uint64_t shardSplit(uint64_t size, int64_t leafSize) {
  if (leafSize <= 0) return 0;
  const auto step = static_cast<uint64_t>(leafSize);
  const uint64_t leaves = leafCount(size, step);
  if (leaves <= 1) return 0;
  return (uint64_t{1} << (heightOf(leaves) - 1)) * step;
}

std::string joinShardHalves(std::string_view leftRoot, std::string_view rightRoot, uint64_t size,
                            int64_t leafSize) {
  const uint64_t split = shardSplit(size, leafSize);
  if (split == 0) return {};
  const auto step = static_cast<uint64_t>(leafSize);
  const uint64_t rest = size - split;
  const uint64_t restLeaves = leafCount(rest, step);
  // In the whole tree the right part's top node is the last of each level up to the left
  // part's height, so it pairs with itself there.
  std::string right(rightRoot);
  std::string scratch;
  // With five leaves the left height is 2 and the right 0, so the right root is hashed with itself
  // twice. With seven both are 2 and nothing is added.
  for (unsigned h = heightOf(restLeaves); h < heightOf(split / step); ++h) {
    right = hashConcat(right, right, scratch);
  }
  return hashConcat(leftRoot, right, scratch);
}

ShardHasher::ShardHasher(int64_t leafSize, int64_t trackedLeaf, bool wholeDigest)
    : leafSize_(static_cast<uint64_t>(leafSize)), tracked_(trackedLeaf) {
  // A zero leaf size would keep the loops in update() from ending.
  if (leafSize <= 0) throw std::invalid_argument("ShardHasher: leaf size must be positive");
  if (wholeDigest) whole_.emplace();
}

ShardDigests shardDigests(BytesView data) {
  ShardHasher hasher(kShardLeafSize, -1, true);
  hasher.update(data);
  return hasher.finishDigests();
}

ShardDigests ShardHasher::finishDigests() {
  ShardDigests out;
  // Must come before finish(), whose reset() starts the whole stream afresh.
  if (whole_) out.sha256 = whole_->final();
  out.root = finish().root;
  return out;
}

void ShardHasher::update(BytesView data) {
  total_ += data.size();
  // Finish a leaf begun by an earlier piece.
  if (inLeaf_ > 0) {
    const uint64_t take = std::min<uint64_t>(leafSize_ - inLeaf_, data.size());
    leaf_.update(data.first(take));
    if (whole_) whole_->update(data.first(take));
    inLeaf_ += take;
    data = data.subspan(take);
    if (inLeaf_ < leafSize_) return;
    push(0, toNode(leaf_.final()));
    inLeaf_ = 0;
  }
  // With the whole digest, each leaf's rounds run beside the whole stream's on the same blocks.
  if (whole_) {
    // Less than one leaf remains after this loop, so the two loops below do no work when the whole
    // digest is on.
    while (data.size() >= leafSize_) {
      push(0, toNode(sha256WithStream(data.first(leafSize_), *whole_)));
      data = data.subspan(leafSize_);
    }
  }
  // Whole leaves straight from the caller's buffer, no copy, two at a time while there are two.
  while (data.size() / 2 >= leafSize_) {
    Hash256 first;
    Hash256 second;
    sha256PairDirect(data.first(leafSize_), data.subspan(leafSize_, leafSize_), first, second);
    push(0, toNode(first));
    push(0, toNode(second));
    data = data.subspan(2 * leafSize_);
  }
  while (data.size() >= leafSize_) {
    push(0, hashNode(data.first(leafSize_)));
    data = data.subspan(leafSize_);
  }
  if (!data.empty()) {
    leaf_.update(data);
    if (whole_) whole_->update(data);
    inLeaf_ = data.size();
  }
}

// Works like a binary counter: each level keeps at most one node waiting for its right partner, so
// memory grows with tree height. The fourth leaf joins the third, and their parent joins that of
// the first two.
void ShardHasher::push(size_t level, const Node& first) {
  Node node = first;
  for (;;) {
    if (level >= pending_.size()) {
      pending_.resize(level + 1);
      counts_.resize(level + 1, 0);
      pathNode_.resize(level + 1);
      sibling_.resize(level + 1);
    }
    const uint64_t index = counts_[level]++;
    if (tracked_ >= 0) {
      // The ancestor's index is the leaf index shifted by the level, and its sibling differs in
      // the lowest bit: leaf 5 gives 5, 2, 1 with siblings 4, 3, 0. The cap avoids an undefined
      // shift of 64 or more.
      const uint64_t mine = static_cast<uint64_t>(tracked_) >> std::min<size_t>(level, 63);
      if (index == mine) pathNode_[level] = node;
      if (index == (mine ^ 1)) sibling_[level] = node;
    }
    if (!pending_[level]) {
      pending_[level] = node;
      return;
    }
    node = combine(*pending_[level], node);
    pending_[level].reset();
    ++level;
  }
}

MerkleLeafProof ShardHasher::finish() {
  if (total_ == 0) {
    push(0, hashNode(BytesView{}));
  } else if (inLeaf_ > 0) {
    push(0, toNode(leaf_.final()));
    inLeaf_ = 0;
  }
  MerkleLeafProof out;
  size_t depth = 0;
  // Five leaves wait at levels 0 and 2. Level 0 pairs with itself into level 1, and that again
  // into level 2, where it meets the waiting node and makes the root at level 3.
  for (size_t level = 0; level < pending_.size(); ++level) {
    if (!pending_[level]) continue;
    bool higher = false;
    for (size_t j = level + 1; j < pending_.size(); ++j) higher = higher || pending_[j].has_value();
    if (!higher) {
      out.root = toText(*pending_[level]);
      depth = level;
      break;
    }
    // The last node of this level has no partner: it pairs with itself.
    const Node last = *pending_[level];
    pending_[level].reset();
    push(level + 1, combine(last, last));
  }
  // False when the tracked index lies past the last leaf; leafHash and path then stay empty.
  trackedFound_ = tracked_ >= 0 && !pathNode_.empty() && pathNode_[0].has_value();
  if (trackedFound_) {
    out.leafHash = toText(*pathNode_[0]);
    out.path.reserve(depth);
    for (size_t level = 0; level < depth; ++level) {
      // No sibling means the node was last on an odd level, so its partner in the path is itself.
      out.path.push_back(toText(sibling_[level] ? *sibling_[level] : *pathNode_[level]));
    }
  }
  reset();
  return out;
}

// Leaf size and tracked leaf are kept for the next shard, and trackedFound_ still describes the
// one just finished.
void ShardHasher::reset() {
  if (whole_) whole_.emplace();
  total_ = 0;
  inLeaf_ = 0;
  pending_.clear();
  counts_.clear();
  pathNode_.clear();
  sibling_.clear();
}

}  // namespace korvel::storage
