/*
 * Gathers the miners that could take an intent, with counts of why others were left out.
 * buildAssignmentCandidates starts with a bounded ring walk; if that is cut short with too few
 * candidates, the table is scanned from scratch instead. Both paths judge a miner through
 * assignmentCandidateFor at the block time, and the result ends in address order wherever the walk
 * began.
 */
#include "x/storage/keeper/deals/candidate_walk.h"

#include <algorithm>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/eligibility.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

bool walkMinerRing(const chain::KVStore& store, BytesView seekKey, int64_t limit,
                   const std::function<bool(const v1::Miner&)>& visit) {
  const Bytes prefix{kMinerPrefix};
  const Bytes end = chain::PrefixEnd(prefix);
  const BytesView seek(seekKey);
  // Half-open test: a key equal to the prefix is inside, one equal to end is not. A seek key
  // outside would stretch a range over records of other prefixes.
  const bool inside =
      !std::lexicographical_compare(seek.begin(), seek.end(), prefix.begin(), prefix.end()) &&
      std::lexicographical_compare(seek.begin(), seek.end(), end.begin(), end.end());
  std::vector<std::pair<BytesView, BytesView>> ranges;
  if (inside) {
    // The two ranges meet at seek, which belongs to the first, so no record is visited twice.
    ranges = {{seek, end}, {prefix, seek}};
  } else {
    ranges = {{prefix, end}};
  }
  int64_t examined = 0;
  for (const auto& [from, to] : ranges) {
    for (auto it = store.iterator(from, to); it->valid(); it->next()) {
      ++examined;
      v1::Miner miner;
      if (decodeRecord(it->value(), miner) && visit(miner)) return false;
      // Tested after the visit, so reaching the limit on the very last record still gives false:
      // 40 records with limit 40 are all visited, yet the walk does not count as complete.
      if (examined >= limit) return false;
    }
  }
  return true;
}

std::optional<AssignmentCandidate> assignmentCandidateFor(int64_t now, EligibilityCounts& counts,
                                                          const v1::Miner& miner,
                                                          const v1::Params& params) {
  if (!MinerRoutable(miner)) return std::nullopt;
  // The checks run in a fixed order and the first that fails returns, so a miner with several
  // problems adds to one reason at most.
  if (miner.consecutive_failures() != 0) {
    ++counts.proofFailureRun;
    return std::nullopt;
  }
  const int64_t ttl = params.miner_announce_ttl_seconds();
  // A ttl of zero or less switches this check off. With ttl 600 and last 1000, now 1600 still
  // passes and 1601 is stale.
  if (ttl > 0) {
    const int64_t last = miner.last_announced_at_unix();
    // now < last is a negative age, never stale; testing it first keeps the subtraction in range.
    if (last <= 0 || (now >= last && now - last > ttl)) {
      ++counts.noRecentAnnounce;
      return std::nullopt;
    }
  }
  const int64_t suspendedUntil = miner.delivery_suspend_until_unix();
  if (suspendedUntil > 0 && now < suspendedUntil) {
    ++counts.deliverySuspended;
    return std::nullopt;
  }
  if (miner.drain().active()) return std::nullopt;
  ++counts.live;
  // live has already been raised here, so a full miner is counted in both live and atCapacity.
  const uint64_t weight = AssignmentWeightBytes(miner, params);
  if (weight == 0) {
    ++counts.atCapacity;
    return std::nullopt;
  }
  return AssignmentCandidate{miner.miner_address(), weight, MinerCorrelationKey(miner)};
}

WindowCandidates candidatesInWindow(const Keeper& keeper, const chain::Context& ctx,
                                    const v1::Params& params, std::string_view intentId,
                                    int64_t window) {
  WindowCandidates out;
  const int64_t now = ctx.blockTimeUnix();
  const auto want = static_cast<size_t>(window);
  out.completed = walkMinerRing(
      keeper.store(ctx), assignmentSeekKey(intentId), 4 * window, [&](const v1::Miner& miner) {
        if (auto c = assignmentCandidateFor(now, out.counts, miner, params)) {
          out.candidates.push_back(std::move(*c));
        }
        return out.candidates.size() >= want;
      });
  return out;
}

CandidateSet candidatesInWholeTable(const Keeper& keeper, const chain::Context& ctx,
                                    const v1::Params& params) {
  CandidateSet out;
  const int64_t now = ctx.blockTimeUnix();
  keeper.IterateMiners(ctx, [&](const v1::Miner& miner) {
    if (auto c = assignmentCandidateFor(now, out.counts, miner, params)) {
      out.candidates.push_back(std::move(*c));
    }
    return false;
  });
  return out;
}

CandidateSet buildAssignmentCandidates(const Keeper& keeper, const chain::Context& ctx,
                                       const v1::Params& params, std::string_view intentId,
                                       int64_t slots) {
  CandidateSet set;
  WindowCandidates walked =
      candidatesInWindow(keeper, ctx, params, intentId, candidateWindow(slots));
  // A completed walk has nothing more to find, even with 0 candidates. One cut short with 2 is
  // dropped together with its counts, so the full scan does not count a miner twice.
  if (walked.completed || walked.candidates.size() >= 3) {
    set.candidates = std::move(walked.candidates);
    set.counts = walked.counts;
  } else {
    set = candidatesInWholeTable(keeper, ctx, params);
  }
  // Stable, so that two records naming the same address keep their key order.
  std::stable_sort(set.candidates.begin(), set.candidates.end(),
                   [](const AssignmentCandidate& a, const AssignmentCandidate& b) {
                     return a.address < b.address;
                   });
  return set;
}

}  // namespace korvel::storage
