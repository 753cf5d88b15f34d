#pragma once
// How placement finds its candidates: a bounded walk of the miner records from a point that
// depends on the intent, falling back to the whole table when that walk finds too few.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "chain/store.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/deals/placement.h"

namespace korvel::storage {

// Walks the miner records from seekKey to the end of the miner prefix, then from its start up
// to seekKey (the whole prefix once when seekKey lies outside it). Records that do not decode
// are skipped but count towards limit. visit returns true to stop. Returns whether every
// record was passed: false when visit stopped the walk or limit records were examined.
bool walkMinerRing(const chain::KVStore& store, BytesView seekKey, int64_t limit,
                   const std::function<bool(const v1::Miner&)>& visit);

// The candidate a miner makes at now, or nothing; counts the reason it is left out (or that it
// is live and full). Non-routable and draining miners are counted nowhere.
std::optional<AssignmentCandidate> assignmentCandidateFor(int64_t now, EligibilityCounts& counts,
                                                          const v1::Miner& miner,
                                                          const v1::Params& params);

struct WindowCandidates {
  std::vector<AssignmentCandidate> candidates;  // walk order
  EligibilityCounts counts;
  bool completed = false;
};

// At most window candidates from the ring walk at the intent's seek key, examining at most
// 4 × window records.
WindowCandidates candidatesInWindow(const Keeper& keeper, const chain::Context& ctx,
                                    const v1::Params& params, std::string_view intentId,
                                    int64_t window);

// Every miner record, in key order.
CandidateSet candidatesInWholeTable(const Keeper& keeper, const chain::Context& ctx,
                                    const v1::Params& params);

// The window's candidates, or the whole table's when the window walk was cut short with fewer
// than 3; sorted by address.
CandidateSet buildAssignmentCandidates(const Keeper& keeper, const chain::Context& ctx,
                                       const v1::Params& params, std::string_view intentId,
                                       int64_t slots);

}  // namespace korvel::storage
