#pragma once
// The end-block's first step: parameters still carrying the old slashing policy (degrade after
// 3 failed epochs, slash cap 1000 bps) get the current one (720, 10000) once. The raw record is
// re-encoded as stored: absent fields stay absent and nothing is normalised.

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// After its marker (0x4f) is written, one store read per block.
Result<void> migrateSlashPolicyOnce(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
