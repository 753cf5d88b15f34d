#pragma once
// Deterministic shard placement: which miner holds every (segment, shard) slot of a new
// intent. A pure function of the intent id, its shape, the miner records, the parameters and
// the block time, so every node places alike; hash inputs, walk orders and tie-breaks are part
// of the chain's rules.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr std::string_view kAssignmentDomainTag = "korvel-assignment-v8";
inline constexpr int64_t kMaxAssignmentSlots = 131072;

// Filled while miner records are examined, in this order.
struct EligibilityCounts {
  int64_t live = 0;
  int64_t atCapacity = 0;
  int64_t proofFailureRun = 0;
  int64_t noRecentAnnounce = 0;
  int64_t deliverySuspended = 0;
  bool operator==(const EligibilityCounts&) const = default;
};

struct AssignmentCandidate {
  std::string address;
  uint64_t weight = 0;  // never 0 for a candidate
  std::string correlation;
  bool operator==(const AssignmentCandidate&) const = default;
};

// Sorted by address.
struct CandidateSet {
  std::vector<AssignmentCandidate> candidates;
  EligibilityCounts counts;
};

// segments × shards assignments, segment 0 first, shard 0 first within a segment.
Result<std::vector<v1::StorageAssignment>> ComputeAssignments(const Keeper& keeper,
                                                              const chain::Context& ctx,
                                                              std::string_view intentId,
                                                              int64_t segments, int64_t shards,
                                                              int64_t data);

Result<CandidateSet> assignmentCandidates(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view intentId, int64_t slots);

// The repair pick among candidates not excluded (positions); -1 when none.
int64_t pickUnusedCandidate(std::span<const AssignmentCandidate> candidates,
                            std::string_view intentId, int64_t segment, int64_t shard,
                            const std::set<int64_t>& excluded);

// ceil(max(slots, 0) / 64) within [512, 2048].
int64_t candidateWindow(int64_t slots);

// 0x02 followed by the bech32 text of the first 20 bytes of
// SHA-256("korvel-assignment-v8|window|" + intent id).
Bytes assignmentSeekKey(std::string_view intentId);

// Declared shard hashes of the intent's plans against its committed segment roots.
Result<void> validateSegmentShardHashes(int64_t shards, const v1::Intent& intent);

// Copies the declared shard hashes and shard sizes into the assignments.
void pinAssignmentContent(v1::Intent& intent, int64_t data);

}  // namespace korvel::storage
