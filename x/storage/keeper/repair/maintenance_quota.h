#pragma once
// The per-miner, per-epoch quota of free maintenance attempts (0x64) that the host's fee-free
// admission may draw on for repair claims, completions and delete confirmations.

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/supervision/free_quotas.h"

namespace korvel::storage {

// Absent or undecodable: nothing.
std::optional<FreeAttemptRecord> getFreeMaintenanceAttempt(const Keeper& keeper,
                                                           const chain::Context& ctx,
                                                           std::string_view miner);
Result<void> setFreeMaintenanceAttempt(const Keeper& keeper, const chain::Context& ctx,
                                       std::string_view miner, std::string_view epochId,
                                       uint32_t count);
// Never fails: a parameter read error gives {0, 0}.
FreeQuotaBudget FreeMaintenanceAttemptBudget(const Keeper& keeper, const chain::Context& ctx,
                                             std::string_view miner);
// 1124 once the epoch's limit is used; a limit of 0 or an empty address counts nothing.
Result<void> ConsumeFreeMaintenanceAttempt(const Keeper& keeper, const chain::Context& ctx,
                                           std::string_view miner);

}  // namespace korvel::storage
