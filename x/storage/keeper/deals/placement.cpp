/*
 * Turns an intent id and its shape into one miner for every shard slot. The slot count sets how
 * many candidates to gather, the walk over the miner records starts at a key hashed from the
 * intent id, and the segment placer then fills one segment at a time. Placement is all or nothing:
 * one segment that cannot be filled fails the whole call. The repair pick draws a single
 * replacement from such a candidate list with its own hash input.
 */
#include "x/storage/keeper/deals/placement.h"

#include <algorithm>

#include <fmt/format.h>

#include "chain/address.h"
#include "chain/errors.h"
#include "crypto/sha256.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/candidate_walk.h"
#include "x/storage/keeper/deals/segment_placer.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

// The __extension__ mark keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ using Int128 = __int128;

}  // namespace

int64_t candidateWindow(int64_t slots) {
  // Rounds up by testing the remainder instead of adding 63 first, which would overflow near the
  // int64 maximum. For 32769 slots this gives 512 + 1 = 513.
  const int64_t s = std::max<int64_t>(slots, 0);
  return std::clamp<int64_t>(s / 64 + (s % 64 != 0), 512, 2048);
}

Bytes assignmentSeekKey(std::string_view intentId) {
  // This text is hashed by every node, so changing a character of it moves the start of the walk
  // and with it the placement.
  const std::string input = fmt::format("{}|window|{}", kAssignmentDomainTag, intentId);
  const Hash256 digest = sha256(asBytes(input));
  return minerKey(chain::accAddressToBech32(BytesView(digest.data(), 20)));
}

Result<CandidateSet> assignmentCandidates(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view intentId, int64_t slots) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  return buildAssignmentCandidates(keeper, ctx, *params, intentId, slots);
}

Result<std::vector<v1::StorageAssignment>> ComputeAssignments(const Keeper& keeper,
                                                              const chain::Context& ctx,
                                                              std::string_view intentId,
                                                              int64_t segments, int64_t shards,
                                                              int64_t data) {
  if (intentId.empty())
    return fail(chain::wrap(ErrInvalidRequest, "assignment: intent id is required"));
  if (segments <= 0 || shards <= 0) {
    return fail(chain::wrapf(ErrInvalidRequest, "assignment: invalid shape {} segments x {} shards",
                             segments, shards));
  }
  if (data <= 0 || data > shards) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "assignment: {} data shards out of {}", data, shards));
  }
  // Both factors are positive, so the product fits 128 bits.
  const Int128 product = Int128(segments) * shards;
  // Compared in 128 bits before narrowing; a wrapped 64-bit product could slip under the limit.
  if (product > kMaxAssignmentSlots) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "assignment: {} assignments exceed the per-intent limit {}", product,
                             kMaxAssignmentSlots));
  }
  const auto slots = static_cast<int64_t>(product);

  auto set = assignmentCandidates(keeper, ctx, intentId, slots);
  if (!set) return fail(set.error());
  // Stays valid after the candidates are moved out below, because the counts are a separate
  // member.
  const EligibilityCounts& c = set->counts;
  if (set->candidates.empty()) {
    return fail(chain::wrapf(
        ErrMinerNotFound,
        "no active miner with free capacity for shard assignment (usable active miners: {}, at "
        "capacity: {}, in proof-failure run: {}, no recent announce: {}, delivery-suspended: {})",
        c.live, c.atCapacity, c.proofFailureRun, c.noRecentAnnounce, c.deliverySuspended));
  }

  // Has to be read before the move in the next statement empties the list.
  const size_t usable = set->candidates.size();
  SegmentPlacer placer = newSegmentPlacer(std::move(set->candidates));
  std::vector<v1::StorageAssignment> out;
  out.reserve(static_cast<size_t>(slots));
  for (int64_t s = 0; s < segments; ++s) {
    auto placed = placer.placeSegment(intentId, s, shards, data, c.live);
    // The placer returns positions in the candidate list, one per shard, or nothing when some
    // shard has no miner left under the cap.
    if (!placed) {
      return fail(chain::wrapf(
          ErrMinerNotFound,
          "not enough distinct miner capacity to place segment {} within the per-miner shard cap "
          "{} (usable miners: {}, live routable: {}, in proof-failure run: {}, no recent "
          "announce: {}, delivery-suspended: {})",
          s, placer.maxPerMiner(), usable, c.live, c.proofFailureRun, c.noRecentAnnounce,
          c.deliverySuspended));
    }
    for (int64_t k = 0; k < shards; ++k) {
      v1::StorageAssignment& a = out.emplace_back();
      a.set_miner_address(placer.candidate((*placed)[static_cast<size_t>(k)]).address);
      a.set_segment_index(static_cast<int32_t>(s));
      a.set_shard_index(static_cast<int32_t>(k));
    }
  }
  return out;
}

int64_t pickUnusedCandidate(std::span<const AssignmentCandidate> candidates,
                            std::string_view intentId, int64_t segment, int64_t shard,
                            const std::set<int64_t>& excluded) {
  // The result is a position in the span, so the caller must pass the same list that the excluded
  // positions refer to.
  const uint64_t u = placementHashU64(
      fmt::format("{}|repair|{}|{}|{}", kAssignmentDomainTag, intentId, segment, shard));
  auto index = linearWeightedPick(
      candidates, [&](size_t i) { return !excluded.contains(static_cast<int64_t>(i)); }, u);
  return index ? static_cast<int64_t>(*index) : -1;
}

}  // namespace korvel::storage
