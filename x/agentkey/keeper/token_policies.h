#pragma once
// Token policies: per agent key and token contract, a per-transfer and a daily limit in the
// token's own units with the day's usage; and the token spend check an agent's transfer passes
// under its grant.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <google/protobuf/message.h>

#include "chain/context.h"
#include "korvel/agentkey/v1/agentkey.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/agentkey/keeper/keeper.h"

namespace korvel::agentkey {

// The token text as given; absent or undecodable: nothing.
std::optional<v1::TokenPolicy> GetTokenPolicy(const Keeper& keeper, const chain::Context& ctx,
                                              std::string_view agentAddress,
                                              std::string_view token);
Result<void> SetTokenPolicy(const Keeper& keeper, const chain::Context& ctx,
                            const v1::TokenPolicy& policy);
// In token order; undecodable entries are skipped; fn returns true to stop.
void IterateTokenPolicies(const Keeper& keeper, const chain::Context& ctx,
                          std::string_view agentAddress,
                          const std::function<bool(const v1::TokenPolicy&)>& fn);
uint64_t CountTokenPolicies(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view agentAddress);
// Over every key of the master, revoked ones included.
uint64_t CountTokenEntriesForMaster(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view master);
uint64_t DeleteTokenPolicies(const Keeper& keeper, const chain::Context& ctx,
                             std::string_view agentAddress);

// The native allowance gates the transfer without being charged; then, in whitelist mode, the
// token's policy limits and charges it.
Result<void> SpendTokenForAuthz(const Keeper& keeper, const chain::Context& ctx,
                                const v1::AgentKey& key, std::string_view token,
                                const math::Int& amount);
// A MsgTransferToken's token and amount through SpendTokenForAuthz.
Result<void> SpendTokenMsg(const Keeper& keeper, const chain::Context& ctx,
                           const v1::AgentKey& key, const google::protobuf::Message& msg);

// A daily window is stale when unset or past; restarting it zeroes the day's usage.
inline bool windowStale(int64_t dayResetAt, int64_t now) {
  return dayResetAt == 0 || dayResetAt < now;
}

}  // namespace korvel::agentkey
