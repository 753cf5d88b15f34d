#pragma once
// Reading upload sessions (0x54 + id), the allowance-from marker (0x58) and a session's unspent
// sponsored gas.

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/session.pb.h"
#include "math/int.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// An empty id, an absent record or one that does not decode: nothing. The five running amounts
// read as "0" when absent.
std::optional<v1::UploadSession> GetUploadSession(const Keeper& keeper, const chain::Context& ctx,
                                                  std::string_view sessionId);

// Every session record that decodes, in key order (amounts as GetUploadSession reads them),
// until fn returns true.
void IterateUploadSessions(const Keeper& keeper, const chain::Context& ctx,
                           const Keeper::Visit<v1::UploadSession>& fn);

// The first 8 bytes under 0x58 big-endian; 0 when absent or shorter.
int64_t UploadSessionAllowanceFrom(const Keeper& keeper, const chain::Context& ctx);
// The host's entry to set the marker.
void SetUploadSessionAllowanceFrom(const Keeper& keeper, const chain::Context& ctx,
                                   int64_t unixSeconds);

// The gas account's balance in the fee denomination when the session has one; otherwise, for
// an agent with a positive gas budget, what is left of the fee allowance from "storage" to the
// agent, at most the budget (the budget itself without a fee-grant keeper). Never fails: every
// unreadable case is 0.
math::Int sessionGasRemaining(const Keeper& keeper, const chain::Context& ctx,
                              const v1::UploadSession& session);

}  // namespace korvel::storage
