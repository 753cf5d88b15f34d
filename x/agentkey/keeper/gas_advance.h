#pragma once
// Gas advanced by a master to a transaction its agent signs: the master pays the agent before
// the fee is taken, and gets back what the fee did not use and the share of the fee that the
// chain refunds for unused gas. Advances are charged to the agent's allowance and returns are
// refunded to it. The host's transaction pipeline calls these; each runs on a branch kept only
// when it succeeds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "math/int.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/agentkey/keeper/keeper.h"

namespace korvel::agentkey {

struct GasAdvance {
  std::string KeyID;
  Bytes Agent;
  Bytes Master;
  math::Int Amount;
  math::Int Before;  // the agent's fee-denomination balance before the advance
  uint64_t GasLimit = 0;
  std::optional<math::Int> Deducted;
};

// Whether some valid permission has that tier as its base, scoped or not.
bool holdsPermission(std::span<const std::string> permissions, std::string_view tier);

// Nothing (and no error) for a non-positive amount or a key that may not receive an advance.
Result<std::optional<GasAdvance>> AdvanceGas(const Keeper& keeper, const chain::Context& ctx,
                                             BytesView agent, const math::Int& amount);
// Returns the unspent part of the advance; sets Deducted.
Result<GasAdvance> SettleGas(const Keeper& keeper, const chain::Context& ctx,
                             const GasAdvance& advance);
// Returns the fee's share of the unused gas, as far as the agent's balance shows it.
Result<void> SettleGasRefund(const Keeper& keeper, const chain::Context& ctx,
                             const GasAdvance& advance, uint64_t gasUsed);

}  // namespace korvel::agentkey
