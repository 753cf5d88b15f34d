#pragma once
// The allowance ledger: one per agent key, keyed by its address, with total and UTC-daily
// limits (-1 unlimited) and what was spent against them.

#include <functional>
#include <optional>
#include <string_view>

#include "chain/context.h"
#include "korvel/agentkey/v1/agentkey.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/agentkey/keeper/keeper.h"

namespace korvel::agentkey {

// By the address text as given; absent or undecodable: nothing.
std::optional<v1::Allowance> GetAllowance(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view agentAddress);
Result<void> SetAllowance(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Allowance& allowance);
void IterateAllowances(const Keeper& keeper, const chain::Context& ctx,
                       const std::function<bool(const v1::Allowance&)>& fn);

// A fresh active allowance for the key, replacing any earlier one; a limit below -1 is 1201.
// The daily window is the key's day_reset_at, or the next UTC midnight when that is 0 and the
// daily limit is not 0.
Result<v1::Allowance> CreateAllowance(const Keeper& keeper, const chain::Context& ctx,
                                      const v1::AgentKey& key, const math::Int& totalLimit,
                                      const math::Int& dailyLimit);

// Charges amount to both used counters after the ledger, key, status, expiry and limit checks;
// a stale daily window restarts with the spend.
Result<void> SpendAllowance(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view agentAddress, const math::Int& amount);

// Lowers both used counters, each floored at 0; a non-positive amount does nothing.
Result<void> RefundAllowance(const Keeper& keeper, const chain::Context& ctx,
                             std::string_view agentAddress, const math::Int& amount);

// New limits where the flags say so; a positive limit below what is used is refused.
Result<v1::Allowance> UpdateAllowanceLimits(const Keeper& keeper, const chain::Context& ctx,
                                            std::string_view agentAddress, bool setTotal,
                                            bool setDaily, const math::Int& totalLimit,
                                            const math::Int& dailyLimit);

// Marks it revoked; no allowance: nothing.
Result<void> RevokeAllowance(const Keeper& keeper, const chain::Context& ctx,
                             std::string_view agentAddress);

}  // namespace korvel::agentkey
