#pragma once
// Loading the storage genesis document into an empty store, and deriving what the document
// does not carry: the session counter, the miners' byte totals, the vesting liability, the
// indexes, the reservations of open intents and the scheduling queues.

#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/genesis.pb.h"
#include "math/int.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<void> InitGenesis(const Keeper& keeper, const chain::Context& ctx,
                         const v1::GenesisState& state);

// Moves amount of the fee denomination from sender into the module account; for the host.
Result<void> FundModuleAccount(const Keeper& keeper, const chain::Context& ctx, BytesView sender,
                               const math::Int& amount);

}  // namespace korvel::storage
