#pragma once
// The storage store read back into a genesis document a chain can restart from. Counters,
// indexes, reservations and queues stay behind: the import rebuilds them.

#include "chain/context.h"
#include "korvel/storage/v1/genesis.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::GenesisState> ExportGenesis(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
