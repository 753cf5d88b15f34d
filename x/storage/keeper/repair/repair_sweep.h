#pragma once
// The end-of-block sweep "repair-tasks": at most 64 due entries of the repair deadline index per
// block, earliest first; overdue live tasks expire and lapsed claims reopen.

#include <cstdint>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Both tests are strict: an entry due exactly now changes nothing until a later block. A due
// entry whose task is missing, undecodable or no longer live is deleted, so it cannot hold the
// head of the index.
Result<void> SweepRepairTasks(const Keeper& keeper, const chain::Context& ctx, int64_t now);

}  // namespace korvel::storage
