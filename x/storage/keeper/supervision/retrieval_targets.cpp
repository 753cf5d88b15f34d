/*
 * Offers receipts as probe targets and later checks a returned leaf against the chain.
 * RetrievalTargetAt copies the receipt's identity, size and commitment into a snapshot;
 * VerifyRetrievalLeaf reads the receipt again and refuses if it no longer matches that snapshot.
 * Both get the number of leaves from leafCountOf, so the indexes offered and those accepted follow
 * one rule.
 */
#include "x/storage/keeper/supervision/retrieval_targets.h"

#include <algorithm>
#include <cstdint>

#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {

int64_t leafCountOf(int64_t shardSize, int64_t leafSize) {
  if (shardSize <= 0 || leafSize <= 0) return 0;
  // Dividing first avoids the overflow that adding leafSize - 1 could cause near the int64 limit.
  // For 10000 and 4096 this is 2 plus 1 for the remainder of 1808, so 3.
  return shardSize / leafSize + (shardSize % leafSize != 0 ? 1 : 0);
}

Result<uint64_t> RetrievalTargetCount(const Keeper& keeper, const chain::Context& ctx) {
  return keeper.indexes().receiptSequence.peek(ctx);
}

std::optional<RetrievalTarget> RetrievalTargetAt(const Keeper& keeper, const chain::Context& ctx,
                                                 uint64_t ordinal) {
  auto slot = keeper.indexes().receiptsByOrdinal.get(ctx, ordinal);
  if (!slot) return std::nullopt;
  auto r = keeper.getReceiptFromKey(ctx, *slot);
  if (!r || r->shard_hash().empty() || r->sector_commitment().empty() || r->shard_size() <= 0) {
    return std::nullopt;
  }
  if (!keeper.receiptCountsForRewards(ctx, *r)) return std::nullopt;
  const int64_t leaves = leafCountOf(r->shard_size(), r->leaf_size());
  // LeafCount is an int32, so a larger count is refused here instead of being cut by the cast
  // below.
  if (r->leaf_size() <= 0 || leaves <= 0 || leaves > INT32_MAX) return std::nullopt;
  return RetrievalTarget{r->intent_id(),
                         static_cast<uint32_t>(r->segment_index()),
                         static_cast<uint32_t>(r->shard_index()),
                         r->shard_hash(),
                         r->shard_size(),
                         r->sector_commitment(),
                         r->leaf_size(),
                         static_cast<int32_t>(leaves)};
}

Result<void> VerifyRetrievalLeaf(const Keeper& keeper, const chain::Context& ctx,
                                 const RetrievalTarget& target, int32_t index, BytesView leaf,
                                 const std::vector<std::string>& siblings) {
  if (target.IntentID.empty() || target.ShardHash.empty() || target.SectorCommitment.empty()) {
    return fail("retrieval target is incomplete");
  }
  auto r = keeper.GetReceipt(ctx, target.IntentID, static_cast<int32_t>(target.SegmentIndex),
                             static_cast<int32_t>(target.ShardIndex));
  if (!r) return fail("probe receipt is gone");
  // The snapshot may be some blocks old. A receipt replaced in the same slot would otherwise be
  // judged against data the node was not asked for.
  if (r->shard_hash() != target.ShardHash || r->sector_commitment() != target.SectorCommitment ||
      r->shard_size() != target.ShardSize) {
    return fail("receipt changed after the probe was issued");
  }
  if (!keeper.receiptCountsForRewards(ctx, *r)) return fail("intent is no longer reward-eligible");
  if (r->leaf_size() <= 0) return fail("receipt names no leaf geometry");
  const int64_t leaves = leafCountOf(r->shard_size(), r->leaf_size());
  // Must come before the length is computed, because an index past the end would make the
  // remaining size zero or negative.
  if (index < 0 || index >= leaves) {
    return failf("leaf index {} out of range [0,{})", index, leaves);
  }
  // Leaves are full-sized except perhaps the last. For 10000 bytes in leaves of 4096, index 2
  // leaves 10000 - 8192 = 1808. The product is taken in 64 bits, since the int32 operands could
  // overflow.
  const int64_t want =
      std::min<int64_t>(r->leaf_size(), r->shard_size() - int64_t{r->leaf_size()} * int64_t{index});
  if (static_cast<int64_t>(leaf.size()) != want) {
    return failf("leaf length {}, want {}", leaf.size(), want);
  }
  // Bounds the path before any hashing is spent on it.
  if (siblings.size() > kMaxRetrievalSiblings) {
    return failf("merkle path holds {} siblings, above {}", siblings.size(), kMaxRetrievalSiblings);
  }
  if (!VerifyMerkleProof(r->sector_commitment(), HashBytes(leaf), index, siblings)) {
    return fail("leaf does not match the shard commitment");
  }
  return {};
}

}  // namespace korvel::storage
