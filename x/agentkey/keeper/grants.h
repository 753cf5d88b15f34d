#pragma once
// The framework grants that let an agent act for its master: one authorization grant per
// grantable message type (each carrying the spend authorization charged to the key's
// allowance) and one fee allowance from the master. Registration installs them; updates and
// revocation reuse the helpers.

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/context.h"
#include "korvel/agentkey/v1/agentkey.pb.h"
#include "math/int.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/agentkey/keeper/keeper.h"

namespace korvel::agentkey {

// None when the key never expires, else its expiry in unix seconds.
std::optional<int64_t> grantExpiration(const v1::AgentKey& key);

// The agent's account bytes from its "0x" hex address, through the bech32 text.
Result<Bytes> feeGrantAddress(std::string_view hexAddress);

// Authorization grants (when authz is wired) and, unless the allowance is absent or frozen,
// the fee allowance.
Result<void> installAgentGrants(const Keeper& keeper, const chain::Context& ctx,
                                BytesView master, const v1::AgentKey& key);

// Through the router's fee-grant message; when the pair already has a basic allowance its
// spend limit and expiration are replaced instead.
Result<void> grantFeeAllowance(const Keeper& keeper, const chain::Context& ctx, BytesView granter,
                               BytesView grantee, const math::Int& limit,
                               const v1::AgentKey& key);

}  // namespace korvel::agentkey

namespace korvel::agentkey {

// Removes what the agent could still use: token policies, upload-session gas grants, every
// authorization from the master, the fee allowance; then marks the allowance revoked.
Result<void> revokeAgentAccess(const Keeper& keeper, const chain::Context& ctx,
                               BytesView master, const v1::AgentKey& key);
// The fee allowance follows the allowance's total limit: created, re-limited or removed.
Result<void> syncFeeGrantLimit(const Keeper& keeper, const chain::Context& ctx,
                               const v1::AgentKey& key);
// Every authorization between the pair and the basic fee allowance take the key's expiry.
Result<void> syncGrantExpiry(const Keeper& keeper, const chain::Context& ctx,
                             const v1::AgentKey& key);

}  // namespace korvel::agentkey
