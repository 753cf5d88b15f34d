#pragma once
// The per-block release out of the reward pools (foundation, retrieval, validators, and the
// storage pool into the epoch mining budget and the permanent fund), with the payout helpers
// every storage operation shares and the tokens-released counter.

#include <string>
#include <string_view>

#include "chain/context.h"
#include "math/int.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Sends a positive amount from the module account "storage" to the address; the bank's error
// unchanged; 0 or less does nothing.
Result<void> payOutInt(const Keeper& keeper, const chain::Context& ctx, BytesView recipient,
                       const math::Int& amount);

// "korvel.storage.release" for a positive amount; nothing otherwise.
void emitRelease(const chain::Context& ctx, std::string_view pool, std::string_view recipient,
                 const math::Int& amount);

// The account of the block's proposer, or "" when it cannot be found.
std::string blockProposerAccount(const Keeper& keeper, const chain::Context& ctx);

// floor(amount × bps / 10000) for a positive amount; else 0.
math::Int permanentFundInjection(const math::Int& amount, uint32_t bps);

// The counter of everything paid out of the pools; missing or unparsable reads as 0.
math::Int TokensReleased(const Keeper& keeper, const chain::Context& ctx);
void addTokensReleased(const Keeper& keeper, const chain::Context& ctx, const math::Int& amount);

// One block's release; does nothing before the genesis tokenomics. Payout failures are logged
// or absorbed as the rules say; a parameter, pools, ceiling or save failure is returned.
Result<void> ReleasePerBlock(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
