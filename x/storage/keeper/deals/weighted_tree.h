#pragma once
// A Fenwick tree over the candidates' visible weights, so that a weighted pick and the hiding
// of one candidate each cost O(log n).

#include <cstdint>
#include <span>
#include <vector>

#include "x/storage/keeper/deals/placement.h"

namespace korvel::storage {

class WeightedTree {
 public:
  // False when the candidates' weights sum past 64 bits: the tree is then left as it is and
  // callers pick by a saturating linear scan instead.
  bool exact() const { return exact_; }
  uint64_t total() const { return total_; }

  // Take weight out of (hide) or back into (unhide) the visible sum; nothing when not exact.
  void subtract(size_t i, uint64_t weight);
  void add(size_t i, uint64_t weight);

  // The position whose stretch of the cumulative visible weight holds r (r < total).
  size_t find(uint64_t r) const;

 private:
  friend WeightedTree newWeightedTree(std::span<const AssignmentCandidate> candidates);

  std::vector<uint64_t> tree_;  // entry 0 unused; candidate i at entry i + 1
  size_t step_ = 1;             // largest power of two not above n
  uint64_t total_ = 0;
  bool exact_ = true;
};

WeightedTree newWeightedTree(std::span<const AssignmentCandidate> candidates);

}  // namespace korvel::storage
