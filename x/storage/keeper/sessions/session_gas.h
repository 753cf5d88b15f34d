#pragma once
// The account that holds a session's sponsored gas, the granter of the agent's fee allowance,
// and the end of that allowance.

#include <optional>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/session.pb.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The first 20 bytes of SHA-256("korvel/storage/session-gas/" + session id).
Bytes sessionGasAccountFor(std::string_view sessionId);

// The session's gas account (none when its text does not parse), or for legacy gas the module
// account "storage".
std::optional<Bytes> sessionGasGranter(const Keeper& keeper, const v1::UploadSession& session);

// For a session with an agent and gas left: revokes the agent's fee allowance through the
// router's MsgRevokeAllowance handler on this context (an allowance already gone is fine) and
// drops the gas-agent entry. Otherwise nothing.
Result<void> revokeSessionGasGrant(const Keeper& keeper, const chain::Context& ctx,
                                   const v1::UploadSession& session);

}  // namespace korvel::storage
