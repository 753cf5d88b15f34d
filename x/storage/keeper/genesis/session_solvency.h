#pragma once
// What imported upload sessions still owe (unspent fees, and the gas budgets the module account
// holds for legacy sessions) must be in the module account.

#include "chain/context.h"
#include "korvel/storage/v1/genesis.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<void> validateGenesisSessionSolvency(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::GenesisState& state);

}  // namespace korvel::storage
