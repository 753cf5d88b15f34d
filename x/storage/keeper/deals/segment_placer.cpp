/*
 * Turns hashes into weighted picks of candidates, one segment at a time. Candidates are known by
 * their position, which indexes the weights, the counts and the hidden flags alike. Hiding a
 * candidate takes its weight out of the tree, and that is how both the cap and the spread rules
 * keep it from being picked. Each placement first undoes what the one before it left behind, so
 * the same inputs give the same positions whatever was placed earlier.
 */
#include "x/storage/keeper/deals/segment_placer.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "crypto/sha256.h"
#include "util/endian.h"
#include "util/saturating.h"

namespace korvel::storage {
uint64_t placementHashU64(std::string_view text) {
  const Hash256 digest = sha256(asBytes(text));
  return loadBE64(digest.data());
}

SegmentPlacer newSegmentPlacer(std::vector<AssignmentCandidate> candidates) {
  SegmentPlacer p;
  p.cands_ = std::move(candidates);
  p.tree_ = newWeightedTree(p.cands_);
  p.counts_.assign(p.cands_.size(), 0);
  p.hidden_.assign(p.cands_.size(), 0);
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < p.cands_.size(); ++i) {
    if (!p.cands_[i].correlation.empty()) groups[p.cands_[i].correlation].push_back(i);
  }
  for (auto& [key, members] : groups) {
    // A group of one needs no entry: once its member is picked, hiding the picked miners already
    // covers it.
    if (members.size() >= 2) p.corrGroups_.emplace(key, std::move(members));
  }
  return p;
}

// Runs at the start of a placement, so one that gave up halfway is undone as well. Only the
// positions listed as changed are visited.
void SegmentPlacer::resetSegment() {
  for (size_t i : touched_) counts_[i] = 0;
  for (size_t i : hiddenIdx_) {
    if (!hidden_[i]) continue;  // listed again after an unhide and a second hide
    hidden_[i] = 0;
    tree_.add(i, cands_[i].weight);
  }
  touched_.clear();
  hiddenIdx_.clear();
}

void SegmentPlacer::hide(size_t i) {
  // Hiding twice would subtract the weight twice.
  if (hidden_[i]) return;
  hidden_[i] = 1;
  tree_.subtract(i, cands_[i].weight);
  hiddenIdx_.push_back(i);
}

void SegmentPlacer::unhide(size_t i) {
  // A candidate at its cap stays hidden, so lifting the spread rules cannot bring it back for this
  // segment.
  if (!hidden_[i] || counts_[i] >= maxPerMiner_) return;
  hidden_[i] = 0;
  tree_.add(i, cands_[i].weight);
}

void SegmentPlacer::take(size_t i) {
  if (counts_[i] == 0) touched_.push_back(i);
  counts_[i] += 1;
  if (counts_[i] >= maxPerMiner_) hide(i);
}

std::optional<size_t> SegmentPlacer::pick(std::string_view intentId, int64_t s, int64_t k,
                                          int attempt) const {
  const uint64_t u = placementHashU64(
      fmt::format("{}|spread|{}|{}|{}|{}", kAssignmentDomainTag, intentId, s, k, attempt));
  if (!tree_.exact()) {
    return pickSpreadCandidateLinear(cands_, counts_, hidden_, maxPerMiner_, u);
  }
  // The total covers open candidates only; zero would also make the modulo below undefined.
  if (tree_.total() == 0) return std::nullopt;
  return tree_.find(u % tree_.total());
}

// With weights 5, 0 and 3 and u = 13, the total is 8 and r is 5. The running sums 5, 5 and 8 first
// exceed r at position 2. A weight of 0 is never picked.
std::optional<size_t> linearWeightedPick(std::span<const AssignmentCandidate> candidates,
                                         const std::function<bool(size_t)>& open, uint64_t u) {
  uint64_t f = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (open(i)) f = saturatingAdd(f, candidates[i].weight);
  }
  if (f == 0) return std::nullopt;
  const uint64_t r = u % f;
  uint64_t running = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!open(i)) continue;
    running = saturatingAdd(running, candidates[i].weight);
    if (running > r) return i;
  }
  return std::nullopt;
}

std::optional<size_t> pickSpreadCandidateLinear(std::span<const AssignmentCandidate> candidates,
                                                std::span<const int64_t> counts,
                                                std::span<const uint8_t> hidden, int64_t cap,
                                                uint64_t u) {
  return linearWeightedPick(
      candidates, [&](size_t i) { return counts[i] < cap && !hidden[i]; }, u);
}

std::optional<std::vector<size_t>> SegmentPlacer::placeSegment(std::string_view intentId, int64_t s,
                                                               int64_t shards, int64_t data,
                                                               int64_t live) {
  const auto n = static_cast<int64_t>(cands_.size());
  int64_t cap = shards;
  if (n >= 1 && shards >= 1) {
    int64_t e = std::max<int64_t>(shards - data, 1);
    // With few live miners the cap rises to at least shards / n rounded up: 6 shards, 4 of them
    // data, on 2 candidates give 3 instead of 2.
    if (live < 3) e = std::max(e, shards / n + (shards % n != 0));
    cap = std::min(shards, e);
  }
  maxPerMiner_ = cap;
  // Must precede the first pick, since the counts and hidden flags still describe the previous
  // segment.
  resetSegment();
  if (data <= 0 || data > shards) return std::nullopt;

  std::vector<size_t> out;
  out.reserve(static_cast<size_t>(shards));
  const auto target = static_cast<size_t>(std::min({n, data, kSpreadTarget}));
  std::vector<size_t> picked;
  std::set<std::string> usedKeys;
  for (int64_t k = 0; k < data; ++k) {
    const bool spread = picked.size() < target;
    std::vector<size_t> corrHidden;
    if (spread) {
      for (size_t i : picked) hide(i);
      for (const std::string& key : usedKeys) {
        auto group = corrGroups_.find(key);
        if (group == corrGroups_.end()) continue;
        for (size_t i : group->second) {
          // Skipping those already hidden keeps picked miners out of corrHidden, so the fallback
          // below cannot reopen them.
          if (hidden_[i]) continue;
          hide(i);
          corrHidden.push_back(i);
        }
      }
    }
    std::optional<size_t> index = pick(intentId, s, k, 0);
    if (!index && !corrHidden.empty()) {
      // Nothing left outside the used groups: ignore them for this shard, but still spread
      // over the miners already picked.
      for (size_t i : corrHidden) unhide(i);
      corrHidden.clear();
      index = pick(intentId, s, k, 0);
    }
    // The spread rules hold for one pick only, so they are lifted before the result is used, even
    // when there is none.
    if (spread) {
      for (size_t i : corrHidden) unhide(i);
      for (size_t i : picked) unhide(i);
    }
    if (!index) return std::nullopt;
    out.push_back(*index);
    take(*index);
    // Repeats are possible once the target is reached, and picked must hold distinct positions.
    if (std::find(picked.begin(), picked.end(), *index) == picked.end()) {
      picked.push_back(*index);
      if (!cands_[*index].correlation.empty()) usedKeys.insert(cands_[*index].correlation);
    }
  }
  // The remaining shards ignore spread and groups; only weight and cap decide.
  for (int64_t k = data; k < shards; ++k) {
    std::optional<size_t> index = pick(intentId, s, k, 1);
    if (!index) return std::nullopt;
    out.push_back(*index);
    take(*index);
  }
  return out;
}

}  // namespace korvel::storage
