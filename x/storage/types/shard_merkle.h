#pragma once
// The Merkle tree over a shard's fixed-size leaves. Every hash is a hash text: the 64
// lower-case hex characters of a SHA-256 digest, and an inner node hashes its children's
// texts (not their raw digests), with no leaf/inner domain separation: that is what every
// peer computes, so the shape is part of the wire. An unpaired last node pairs with itself.
//
// All functions are pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"
#include "crypto/sha256_direct.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::storage {

// The leaf size of the shard hash.
inline constexpr int64_t kShardLeafSize = 4096;

std::string HashBytes(BytesView data);
std::string HashBytes(std::string_view text);

// Root over a list of hash texts (any texts: segment roots are built over shard hashes as
// the owner wrote them). An empty list gives HashBytes of nothing; one text is its own root.
std::string MerkleRoot(std::span<const std::string> leaves);

// Leaf hash texts of data cut at leafSize; empty data has one (empty) leaf. A leaf size that
// is not positive gives no leaves.
std::vector<std::string> leafHashes(BytesView data, int64_t leafSize);

// The root at leafSize; the empty text (which matches no hash) when leafSize is not positive.
std::string BuildSectorCommitment(BytesView data, int64_t leafSize);

// BuildSectorCommitment at kShardLeafSize.
std::string ShardHash(BytesView data);

// The shard hash and the plain SHA-256 of the same bytes (the digest the shard CID carries).
struct ShardDigests {
  std::string root;
  Hash256 sha256{};
};

// Both at kShardLeafSize, in one pass over data.
ShardDigests shardDigests(BytesView data);

struct MerkleLeafProof {
  std::string leafHash;
  std::vector<std::string> path;  // siblings from the leaf level upwards
  std::string root;               // the tree's root, from the same pass over the data
};

// Errors: "leaf size must be positive", "leaf index out of range". Hashes the data once.
Result<MerkleLeafProof> BuildMerkleProofForLeaf(BytesView data, int64_t leafSize,
                                                int64_t leafIndex);

// False for an empty root or leaf hash, or a negative index. Index bits left over after the
// path are ignored; the root comparison is exact (case-sensitive).
bool VerifyMerkleProof(std::string_view root, std::string_view leafHash, int64_t leafIndex,
                       std::span<const std::string> path);

// The length leaf leafIndex must have in a shard of shardSize bytes cut at leafSize: leafSize,
// the short tail, or 0 past the end (and 0 for a leaf size that is not positive).
int64_t ExpectedLeafLength(int64_t leafIndex, int64_t leafSize, int64_t shardSize);

// Ties a sector commitment to one miner: HashBytes(commitment ":" bech32 address).
std::string MinerSeal(std::string_view sectorCommitment, std::string_view minerAddress);

// The tree in two parts that can be hashed at once: the first shardSplit bytes are the whole left
// subtree of the root (a power-of-two count of leaves); 0 when the data has at most one leaf or
// the leaf size is not positive, so it does not split. joinShardHalves gives the root from the
// roots of the two parts, each hashed as data of its own (BuildSectorCommitment).
uint64_t shardSplit(uint64_t size, int64_t leafSize = kShardLeafSize);
std::string joinShardHalves(std::string_view leftRoot, std::string_view rightRoot, uint64_t size,
                            int64_t leafSize = kShardLeafSize);

// Streaming form of the tree for data that arrives in pieces: one pass, memory logarithmic
// in the leaf count. It can also keep the path of one leaf, so a proof needs no second pass.
class ShardHasher {
 public:
  // leafSize must be positive (a programming fault otherwise: std::invalid_argument).
  // trackedLeaf < 0 keeps no path.
  // wholeDigest: also the plain SHA-256 of the data, in the same pass (finishDigests).
  explicit ShardHasher(int64_t leafSize = kShardLeafSize, int64_t trackedLeaf = -1,
                       bool wholeDigest = false);

  void update(BytesView data);
  uint64_t bytesSeen() const { return total_; }

  // Ends the stream and starts over. The root is always set; leafHash and path only when the
  // tracked leaf exists in the data (see trackedFound()).
  MerkleLeafProof finish();
  bool trackedFound() const { return trackedFound_; }
  // finish() for a hasher made with wholeDigest: the root and the plain SHA-256 (zero without).
  ShardDigests finishDigests();

  using Node = std::array<char, 64>;

 private:
  void endLeaf();
  void push(size_t level, const Node& node);
  void reset();

  uint64_t leafSize_;
  int64_t tracked_;
  uint64_t total_ = 0;
  uint64_t inLeaf_ = 0;  // bytes of the current leaf fed so far
  Sha256Hasher leaf_;
  std::optional<Sha256DirectStream> whole_;
  std::vector<std::optional<Node>> pending_;   // one waiting left node per level
  std::vector<uint64_t> counts_;               // nodes seen per level
  std::vector<std::optional<Node>> pathNode_;  // the tracked leaf's ancestor per level
  std::vector<std::optional<Node>> sibling_;   // its sibling per level
  bool trackedFound_ = false;
};

}  // namespace korvel::storage
