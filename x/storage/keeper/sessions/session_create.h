#pragma once
// Opening an upload session: the 18 checks, the escrow of fee and gas budgets in "storage",
// the frozen fee snapshot, and for a sponsored agent the session gas account with its fee
// allowance. A repeated request (same user, client_ref and parameters) answers the stored
// session and does nothing else.

#include <cstdint>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/session.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {

inline constexpr uint32_t kMaxPlannedIntents = 10000;
inline constexpr int64_t kMaxSessionLifetimeSeconds = 2'592'000;  // 30 days
inline constexpr int64_t kSessionAllowanceGraceSeconds = 86'400;
inline constexpr size_t kMaxClientRefLength = 64;

// Empty, or at most kMaxClientRefLength bytes of A-Z, a-z, 0-9, ".", "_", ":" and "-".
bool clientRefValid(std::string_view ref);

// An absent budget is not zero: it fails its check.
Result<v1::UploadSession> CreateUploadSessionWithRef(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     std::string_view user, std::string_view agent,
                                                     const Amount& feeBudget,
                                                     const Amount& gasBudget, int64_t expiresUnix,
                                                     uint32_t plannedIntents,
                                                     std::string_view clientRef);

Result<v1::UploadSession> CreateUploadSession(const Keeper& keeper, const chain::Context& ctx,
                                              std::string_view user, std::string_view agent,
                                              const Amount& feeBudget, const Amount& gasBudget,
                                              int64_t expiresUnix, uint32_t plannedIntents);

// The Msg service's entry: the user must parse, then CreateUploadSessionWithRef. A budget text
// that is not a decimal integer counts as absent.
Result<v1::MsgCreateUploadSessionResponse> CreateUploadSession(
    const Keeper& keeper, const chain::Context& ctx, const v1::MsgCreateUploadSession& msg);

}  // namespace korvel::storage
