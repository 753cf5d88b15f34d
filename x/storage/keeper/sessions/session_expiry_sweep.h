#pragma once
// The end-block sweep of the session expiry index: at most 64 due entries per block, oldest
// first. Idle sessions are closed with their refunds, busy active ones become "expired".

#include <cstddef>
#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr size_t kSessionSweepLimit = 64;

// Each close runs in its own branch, kept only when it succeeds, so a close that fails after
// paying part of its refunds pays nothing; its failure is announced and its entry stays for
// the next block. Only a failed write while marking a session expired is returned.
Result<void> SweepExpiredUploadSessions(const Keeper& keeper, const chain::Context& ctx);

// "korvel.storage.upload_session_close_failed" {session_id, error}.
void emitSessionCloseFailure(const chain::Context& ctx, std::string_view sessionId,
                             const Error& error);

}  // namespace korvel::storage
