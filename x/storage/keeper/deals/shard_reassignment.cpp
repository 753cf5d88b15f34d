/*
 * Re-places the slots of one intent that are not settled yet. ReassignShards checks owner, status,
 * deadline and candidates, groups the assignments by segment, releases the intent's reservations,
 * runs reassignSegment on each segment and then reserves again for the resulting miners.
 * Candidates have to be computed before that release, and the release has to run while the
 * assignments still name their old miners. All segments share one candidate set and one
 * SegmentRules, but slot counts start from zero in each segment. The intent is stored and an event
 * emitted only when at least one slot changed miner.
 */
#include "x/storage/keeper/deals/shard_reassignment.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chain/errors.h"
#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/deals/owned_intent.h"
#include "x/storage/keeper/deals/placement.h"
#include "x/storage/keeper/deals/segment_placer.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

// Zero counts as unset, so an intent without an erasure policy gets the default shard counts.
int64_t orDefault(uint32_t value, int64_t fallback) {
  return value != 0 ? static_cast<int64_t>(value) : fallback;
}

// The candidate's position in the address-sorted list, or -1.
int64_t positionOf(const std::vector<AssignmentCandidate>& candidates, const std::string& address) {
  // The binary search relies on candidates being in ascending address order; the returned position
  // also indexes the counts in reassignSegment.
  auto it = std::lower_bound(
      candidates.begin(), candidates.end(), address,
      [](const AssignmentCandidate& c, const std::string& a) { return c.address < a; });
  if (it == candidates.end() || it->address != address) return -1;
  return it - candidates.begin();
}

// Limits applied to each segment: data is the first parity shard index, cap the most slots per
// candidate, and spreadTarget the number of distinct holders wanted before data slots may share a
// miner.
struct SegmentRules {
  int64_t data = 0;
  int64_t cap = 0;
  int64_t spreadTarget = 0;
};

// Re-places one segment's unsettled slots (given in shard order); returns how many changed
// miner, or the error when a slot finds no candidate.
Result<uint32_t> reassignSegment(const v1::Intent& intent, int32_t segment,
                                 const std::vector<v1::StorageAssignment*>& slots,
                                 const SlotSet& settled, const CandidateSet& set,
                                 const SegmentRules& rules) {
  const auto& candidates = set.candidates;
  // Runs parallel to candidates: counts[i] is the number of this segment's slots held by candidate
  // i. Slots still open are not counted up front, so the earlier ones in shard order get first
  // claim on a miner.
  std::vector<int64_t> counts(candidates.size(), 0);
  std::set<int64_t> holders;
  std::vector<v1::StorageAssignment*> open;
  for (v1::StorageAssignment* a : slots) {
    if (!settled.contains(AssignmentSlot{a->segment_index(), a->shard_index()})) {
      open.push_back(a);
      continue;
    }
    // A settled slot uses up cap and spread only if its miner is still a candidate; other miners
    // have no position to count under.
    if (int64_t pos = positionOf(candidates, a->miner_address()); pos >= 0) {
      ++counts[static_cast<size_t>(pos)];
      holders.insert(pos);
    }
  }
  // Shard order already puts the data slots (index below data) before the parity slots.
  uint32_t moved = 0;
  for (v1::StorageAssignment* a : open) {
    // Evaluated afresh for each slot, since holders grows as slots are placed. Parity slots are
    // bound by the cap alone.
    const bool spread =
        a->shard_index() < rules.data && static_cast<int64_t>(holders.size()) < rules.spreadTarget;
    int64_t chosen = positionOf(candidates, a->miner_address());
    const bool keeps = chosen >= 0 && counts[static_cast<size_t>(chosen)] < rules.cap &&
                       !(spread && holders.contains(chosen));
    if (!keeps) {
      std::set<int64_t> atCap;
      for (size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] >= rules.cap) atCap.insert(static_cast<int64_t>(i));
      }
      std::set<int64_t> excluded = atCap;
      if (spread) excluded.insert(holders.begin(), holders.end());
      chosen =
          pickUnusedCandidate(candidates, intent.intent_id(), segment, a->shard_index(), excluded);
      // Spreading is a preference and the cap is a hard limit: when no unheld candidate is left, a
      // miner that already holds a slot is accepted as long as it is below the cap.
      if (chosen < 0 && spread) {
        chosen =
            pickUnusedCandidate(candidates, intent.intent_id(), segment, a->shard_index(), atCap);
      }
      if (chosen < 0) {
        return fail(chain::wrapf(ErrMinerNotFound,
                                 "segment {} cannot be reassigned within the per-miner shard cap "
                                 "{} (candidates: {}, active miners: {}, delivery-suspended: {})",
                                 segment, rules.cap, candidates.size(), set.counts.live,
                                 set.counts.deliverySuspended));
      }
      const std::string& address = candidates[static_cast<size_t>(chosen)].address;
      // The second pick may return the slot's present miner, which was refused only for spreading.
      // That is no move and is not counted.
      if (address != a->miner_address()) {
        a->set_miner_address(address);
        ++moved;
      }
    }
    // Kept and moved slots both count, so the next slot sees this one against the cap and the
    // spread.
    ++counts[static_cast<size_t>(chosen)];
    holders.insert(chosen);
  }
  return moved;
}

}  // namespace

int64_t reassignmentCap(int64_t data, int64_t parity, int64_t candidates, int64_t live) {
  const int64_t total = data + parity;
  // The candidates > 0 test also guards the division below. With 4+2 shards and 2 candidates, even
  // is 6 / 2 = 3, which beats the parity count of 2, so the cap is 3; with 3 usable candidates it
  // stays 2.
  if (std::min(live, candidates) < 3 && candidates > 0) {
    const int64_t even = total / candidates + (total % candidates != 0);
    return std::min(total, std::max(parity, even));
  }
  return std::min(total, parity);
}

Result<v1::MsgReassignShardsResponse> ReassignShards(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgReassignShards& msg) {
  auto owned = ownedIntent(keeper, ctx, msg.signer(), msg.intent_id());
  if (!owned) return fail(owned.error());
  v1::Intent& intent = owned->intent;
  if (!isUnfinalized(intent.status())) {
    return fail(chain::wrapf(ErrInvalidIntentState, "intent status {} cannot be reassigned",
                             intent.status()));
  }
  // A deadline of zero never expires, and a deadline equal to the block time is still accepted.
  if (intent.deadline_unix() > 0 && intent.deadline_unix() < ctx.blockTimeUnix()) {
    return fail(Error::of(ErrIntentExpired));
  }
  if (intent.assignments().empty()) {
    return fail(chain::wrap(ErrInvalidRequest, "intent carries no chain assignments"));
  }
  // Taken while the intent's own reservations still weigh on its miners.
  auto set = assignmentCandidates(keeper, ctx, intent.intent_id(), intent.assignments_size());
  if (!set) return fail(set.error());
  const EligibilityCounts& c = set->counts;
  if (set->candidates.empty()) {
    return fail(chain::wrapf(
        ErrMinerNotFound,
        "no active miner with free capacity to reassign to (usable active miners: {}, at "
        "capacity: {}, in proof-failure run: {}, no recent announce: {}, delivery-suspended: {})",
        c.live, c.atCapacity, c.proofFailureRun, c.noRecentAnnounce, c.deliverySuspended));
  }

  // The pointers lead into intent itself, so a miner set through them is what gets reserved and
  // stored below. The ordered map makes segments run in ascending index, the same on every node.
  std::map<int32_t, std::vector<v1::StorageAssignment*>> bySegment;
  for (auto& a : *intent.mutable_assignments()) bySegment[a.segment_index()].push_back(&a);
  for (auto& [segment, slots] : bySegment) {
    std::stable_sort(slots.begin(), slots.end(),
                     [](const v1::StorageAssignment* x, const v1::StorageAssignment* y) {
                       return x->shard_index() < y->shard_index();
                     });
  }
  auto settled = keeper.settledSlotsForIntent(ctx, intent.intent_id());
  if (!settled) return fail(settled.error());
  if (auto r = keeper.releaseIntentReservations(ctx, intent); !r) return fail(r.error());

  const v1::ErasurePolicy erasure = intent.has_erasure() ? intent.erasure() : v1::ErasurePolicy{};
  const int64_t data = orDefault(erasure.data_shards(), kDataShards);
  const int64_t parity = orDefault(erasure.parity_shards(), kParityShards);
  const auto candidates = static_cast<int64_t>(set->candidates.size());
  // The spread target is capped by the candidate count, because two candidates can never give
  // three distinct holders.
  const SegmentRules rules{data, reassignmentCap(data, parity, candidates, c.live),
                           std::min({candidates, data, kSpreadTarget})};
  uint32_t reassigned = 0;
  for (const auto& [segment, slots] : bySegment) {
    auto moved = reassignSegment(intent, segment, slots, *settled, *set, rules);
    if (!moved) return fail(moved.error());
    reassigned += *moved;
  }
  // Needed even when nothing moved, because the release above dropped the reservations of the
  // slots that stayed.
  if (auto r = keeper.reserveIntentAssignments(ctx, &*settled, intent); !r) {
    return fail(r.error());
  }
  if (reassigned > 0) {
    if (auto w = keeper.SetIntent(ctx, intent); !w) return fail(w.error());
    ctx.events().emit("korvel.storage.reassign_shards",
                      {{"intent_id", intent.intent_id()},
                       {"user", msg.signer()},
                       {"reassigned", std::to_string(reassigned)}});
  }
  v1::MsgReassignShardsResponse out;
  out.set_intent_id(intent.intent_id());
  out.set_reassigned(reassigned);
  return out;
}

Result<v1::MsgReassignShardsResponse> ReassignShardsAs(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgReassignShards& msg) {
  return ReassignShards(keeper, ctx, msg);
}

}  // namespace korvel::storage
