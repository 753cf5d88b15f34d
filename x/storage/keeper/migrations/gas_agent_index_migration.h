#pragma once
// One-off: the index of upload sessions by the agent allowed to spend their gas budget, filled
// for the sessions stored before it was kept.

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Marker 0x5f; never fails.
Result<void> MigrateUploadSessionGasAgentIndexV1(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
