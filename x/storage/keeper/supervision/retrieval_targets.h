#pragma once
// What the storage module shows the retrieval module of its data: the receipt ordinals as probe
// targets, and the check of a leaf a retrieval node handed back for one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/context.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr size_t kMaxRetrievalSiblings = 8;

// ceil(shardSize / leafSize) for positive operands, else 0.
int64_t leafCountOf(int64_t shardSize, int64_t leafSize);

struct RetrievalTarget {
  std::string IntentID;
  uint32_t SegmentIndex = 0;
  uint32_t ShardIndex = 0;
  std::string ShardHash;
  int64_t ShardSize = 0;
  std::string SectorCommitment;
  int32_t LeafSize = 0;
  int32_t LeafCount = 0;
  bool operator==(const RetrievalTarget&) const = default;
};

// The number of receipt ordinals handed out.
Result<uint64_t> RetrievalTargetCount(const Keeper& keeper, const chain::Context& ctx);

// The receipt at the ordinal as a target; nothing on any read failure, and unless the receipt
// has a shard hash, a sector commitment, leaves and counts for rewards. The miner's standing is
// not looked at.
std::optional<RetrievalTarget> RetrievalTargetAt(const Keeper& keeper, const chain::Context& ctx,
                                                 uint64_t ordinal);

// Whether leaf (with its Merkle siblings) is leaf index of the target's shard as the receipt
// still on chain commits to it; plain errors that say which check failed.
Result<void> VerifyRetrievalLeaf(const Keeper& keeper, const chain::Context& ctx,
                                 const RetrievalTarget& target, int32_t index, BytesView leaf,
                                 const std::vector<std::string>& siblings);

}  // namespace korvel::storage
