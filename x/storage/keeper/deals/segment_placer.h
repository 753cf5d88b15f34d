#pragma once
// Places the shards of one segment at a time over a fixed candidate list: weighted picks from
// hashes of the intent id and slot, a per-miner cap per segment, and the first data shards
// spread over distinct miners that avoid each other's correlation groups.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "x/storage/keeper/deals/placement.h"
#include "x/storage/keeper/deals/weighted_tree.h"

namespace korvel::storage {

inline constexpr int64_t kSpreadTarget = 3;

class SegmentPlacer {
 public:
  // Candidate positions for shards 0 … shards − 1 of segment s, or nothing when the segment
  // does not fit within its cap. Every segment starts from the same weights.
  std::optional<std::vector<size_t>> placeSegment(std::string_view intentId, int64_t s,
                                                  int64_t shards, int64_t data, int64_t live);
  // The cap of the segment placed last.
  int64_t maxPerMiner() const { return maxPerMiner_; }
  const AssignmentCandidate& candidate(size_t i) const { return cands_[i]; }

 private:
  friend SegmentPlacer newSegmentPlacer(std::vector<AssignmentCandidate> candidates);

  void resetSegment();
  void take(size_t i);
  void hide(size_t i);
  void unhide(size_t i);
  std::optional<size_t> pick(std::string_view intentId, int64_t s, int64_t k, int attempt) const;

  std::vector<AssignmentCandidate> cands_;
  WeightedTree tree_;
  std::vector<int64_t> counts_;
  std::vector<uint8_t> hidden_;
  std::vector<size_t> touched_;
  std::vector<size_t> hiddenIdx_;
  int64_t maxPerMiner_ = 0;
  std::map<std::string, std::vector<size_t>> corrGroups_;
};

SegmentPlacer newSegmentPlacer(std::vector<AssignmentCandidate> candidates);

// The first 8 bytes, big-endian, of SHA-256 of text.
uint64_t placementHashU64(std::string_view text);

// Among the candidates open(i) accepts: the first whose saturating running weight exceeds
// u mod their saturating total weight; nothing when that total is 0.
std::optional<size_t> linearWeightedPick(std::span<const AssignmentCandidate> candidates,
                                         const std::function<bool(size_t)>& open, uint64_t u);

// The pick when the weights do not fit the tree: by a saturating running sum over the
// candidates below the cap and not hidden; nothing when their weight is 0.
std::optional<size_t> pickSpreadCandidateLinear(std::span<const AssignmentCandidate> candidates,
                                                std::span<const int64_t> counts,
                                                std::span<const uint8_t> hidden, int64_t cap,
                                                uint64_t u);

}  // namespace korvel::storage
