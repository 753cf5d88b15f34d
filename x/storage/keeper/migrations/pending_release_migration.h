#pragma once
// One-off: each miner's pending_miner_release worked out from the release tranches of every
// intent, reported against the module-wide pending-release pool.

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Marker 0x4d.
Result<void> MigrateMinerPendingReleaseV1(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
