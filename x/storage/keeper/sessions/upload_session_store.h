#pragma once
// The upload session records (0x54 + id), their counter (0x55), the user (0x56), expiry (0x57),
// client-ref (0x59) and gas-agent (0x5e) indexes, the allowance-from marker (0x58) and a
// session's unspent sponsored gas.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/session.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {

// Raises the counter under 0x55 (absent is 0) and answers "session_<n>".
std::string NextUploadSessionID(const Keeper& keeper, const chain::Context& ctx);

// An empty id, an absent record or one that does not decode: nothing. The five running amounts
// read as "0" when absent.
std::optional<v1::UploadSession> GetUploadSession(const Keeper& keeper, const chain::Context& ctx,
                                                  std::string_view sessionId);

// Writes the record with its user, client-ref and (while open) expiry entries; entries of an
// earlier version stay. The gas-agent entry alone follows the record.
Result<void> SetUploadSession(const Keeper& keeper, const chain::Context& ctx,
                              const v1::UploadSession& session);

// The session the user's client_ref names; an entry naming a missing record is removed.
std::optional<v1::UploadSession> uploadSessionByClientRef(const Keeper& keeper,
                                                          const chain::Context& ctx,
                                                          std::string_view user,
                                                          std::string_view clientRef);

// Removes the expiry entry only.
void deleteUploadSessionIndexes(const Keeper& keeper, const chain::Context& ctx,
                                const v1::UploadSession& session);
// The gas-agent entry present exactly while the session is active or expired with gas left.
void syncSessionGasAgentIndex(const Keeper& keeper, const chain::Context& ctx,
                              const v1::UploadSession& session);
void deleteSessionGasAgentIndex(const Keeper& keeper, const chain::Context& ctx,
                                const v1::UploadSession& session);

// Every session record that decodes, in key order and as decoded (not normalised), until fn
// returns true.
void IterateUploadSessions(const Keeper& keeper, const chain::Context& ctx,
                           const Keeper::Visit<v1::UploadSession>& fn);

// The user's sessions in key order (so session_10 before session_2); entries whose record is
// missing are passed over.
std::vector<v1::UploadSession> ListUploadSessions(const Keeper& keeper, const chain::Context& ctx,
                                                  std::string_view user);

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
