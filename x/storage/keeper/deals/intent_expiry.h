#pragma once
// Ending intents by time: unfinished uploads past their deadline are cancelled, paid deals past
// their billing expiry stop counting as stored data and wait out their retention window, and
// deals whose window closed are deleted and queued for purging.

#include <cstdint>
#include <string>
#include <vector>

#include "chain/context.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Each of the three time indexes gives at most this many due entries per block.
inline constexpr int64_t kExpiryEntriesPerIndex = 64;

struct deadlineEntry {
  Bytes key;  // the whole index key
  std::string intentID;
  int64_t deadline = 0;
  bool operator==(const deadlineEntry&) const = default;
};

// Due entries (time at or before now) of one time index in due-time order, at most limit;
// malformed keys are passed over.
std::vector<deadlineEntry> dueDeadlineEntries(const Keeper& keeper, const chain::Context& ctx,
                                              uint8_t prefix, int64_t now, int64_t limit);

// The end-block step; an error fails the block's end-block.
Result<void> SweepExpiredIntents(const Keeper& keeper, const chain::Context& ctx, int64_t now);

}  // namespace korvel::storage
