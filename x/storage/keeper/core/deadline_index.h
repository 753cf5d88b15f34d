#pragma once
// The challenge and repair deadline indexes (time index keys under 0x46 and 0x47) and their
// bounded readers: each block looks at no more than 64 due entries of either.

#include <cstdint>
#include <string>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr size_t kDeadlineEntriesPerBlock = 64;

struct deadlineIndexEntry {
  Bytes key;  // the raw store key
  std::string id;
  bool operator==(const deadlineIndexEntry&) const = default;
};

// Sets the challenge's entry, or deletes it once the challenge is expired. An entry under an
// older deadline stays; the expiry walk drops it when it comes due.
void indexChallengeDeadline(const Keeper& keeper, const chain::Context& ctx,
                            const v1::Challenge& challenge);

// Due entries in key order (deadline, then id), at most 64; malformed keys are passed over.
std::vector<deadlineIndexEntry> dueChallengeEntries(const Keeper& keeper,
                                                    const chain::Context& ctx, int64_t now);
std::vector<std::string> dueRepairTaskEntries(const Keeper& keeper, const chain::Context& ctx,
                                              int64_t now);
// The same entries with their keys, for a sweep that must drop entries it cannot act on.
std::vector<deadlineIndexEntry> dueRepairTaskIndexEntries(const Keeper& keeper,
                                                          const chain::Context& ctx, int64_t now);

// A manual repair of an unavailable miner or a missing shard that pays nothing.
bool zeroRewardManualRepair(const v1::RepairTask& task);

}  // namespace korvel::storage
