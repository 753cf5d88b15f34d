/*
 * Builds and walks a Fenwick tree in which each entry holds the weight of a run of candidates, so
 * picks and updates touch only about log n entries.
 */
#include "x/storage/keeper/deals/weighted_tree.h"

namespace korvel::storage {
namespace {

size_t lowbit(size_t x) { return x & (~x + 1); }

}  // namespace

WeightedTree newWeightedTree(std::span<const AssignmentCandidate> candidates) {
  WeightedTree t;
  const size_t n = candidates.size();
  t.tree_.assign(n + 1, 0);
  while (t.step_ * 2 <= n) t.step_ *= 2;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t w = candidates[i].weight;
    t.tree_[i + 1] += w;
    // Entry i + 1 is complete by now, so passing its sum to the next covering entry builds the
    // tree in one linear pass.
    if (const size_t p = (i + 1) + lowbit(i + 1); p <= n) t.tree_[p] += t.tree_[i + 1];
    if (w > UINT64_MAX - t.total_) t.exact_ = false;
    t.total_ += w;  // wraps once inexact; never read then
  }
  return t;
}

void WeightedTree::subtract(size_t i, uint64_t weight) {
  if (!exact_) return;
  for (size_t j = i + 1; j < tree_.size(); j += lowbit(j)) tree_[j] -= weight;
  total_ -= weight;
}

void WeightedTree::add(size_t i, uint64_t weight) {
  if (!exact_) return;
  for (size_t j = i + 1; j < tree_.size(); j += lowbit(j)) tree_[j] += weight;
  total_ += weight;
}

// Weights 3, 0, 2 with r = 3 give position 2: an equal r moves on, which skips zero weights.
size_t WeightedTree::find(uint64_t r) const {
  const size_t n = tree_.size() - 1;
  size_t pos = 0;
  for (size_t d = step_; d >= 1; d /= 2) {
    if (pos + d <= n && r >= tree_[pos + d]) {
      r -= tree_[pos + d];
      pos += d;
    }
  }
  return pos;
}

}  // namespace korvel::storage
