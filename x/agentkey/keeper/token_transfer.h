#pragma once
// An ERC-20 transfer made by calling the token contract through the chain's EVM.

#include "chain/context.h"
#include "chain/evm.h"
#include "math/int.h"
#include "util/error.h"
#include "x/agentkey/keeper/keeper.h"

namespace korvel::agentkey {

inline constexpr uint64_t kTokenTransferGasCap = 300000;

// transfer(address,uint256) call data: selector, the recipient as a 32-byte word, the amount.
Result<Bytes> TransferCallData(const chain::EvmAddress& to, const math::Int& amount);

// Calls transfer(to, amount) on the token from `from`, committing; the contract's answer decides
// (nothing, or a non-zero word, is success). Failures are 1214.
Result<void> ExecuteTokenTransfer(const Keeper& keeper, const chain::Context& ctx,
                                  const chain::EvmAddress& from, const chain::EvmAddress& token,
                                  const chain::EvmAddress& to, const math::Int& amount);

}  // namespace korvel::agentkey
