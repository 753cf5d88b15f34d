#pragma once
// A degraded miner's recovery-proof fee advanced out of the storage fee pool, a limited number
// of times per miner and epoch. An entry point for the host application; no advance is not an
// error but zero.

#include <string_view>

#include "chain/context.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The fee when it was paid to the miner's account, else zero. The debit of the pool, the payout
// and the miner's counter are written together or not at all.
Result<math::Int> AdvanceRecoveryProofFee(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view miner, const math::Int& fee);

}  // namespace korvel::storage
