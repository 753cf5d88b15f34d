#pragma once
// After an import: the scheduling entries an export does not carry, filed again from the
// imported miners and intents (stake redemptions, deferred fee releases, retention deletes,
// permanent subsidies, purges).

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The next permanent-subsidy time of a permanent deal finalized at finalizedAt; 0 for none.
int64_t nextPermanentSubsidyAt(int64_t now, int64_t window, int64_t finalizedAt);

Result<void> rearmGenesisIndexes(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
