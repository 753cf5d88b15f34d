#pragma once
// The storage side of an agent key acting under an upload session: whether the session lets
// this agent act for this master, and whether its spending also counts against the agent's
// own allowance. Both only read.

#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The session exists, belongs to the master, is active or expired, and names this agent (bech32
// or "0x" hex, any letter case). Storage errors 1101, 1102, 1103 with their details.
Result<void> AuthorizeUploadSession(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view sessionId, std::string_view master,
                                    std::string_view agent);

// True with no allowance-from marker, else when the session was created at or after it. An
// unknown session is 1102.
Result<bool> UploadSessionChargesAllowance(const Keeper& keeper, const chain::Context& ctx,
                                           std::string_view sessionId);

}  // namespace korvel::storage
