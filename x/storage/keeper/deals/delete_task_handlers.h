#pragma once
// The miner's confirmation that it dropped a shard (MsgCompleteDelete, sent without a fee) and
// the DeleteTasks query the miner reads its work from.

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/query_scan_limit.h"

namespace korvel::storage {

// DeleteTasks page sizes: a limit of 0 asks for the default.
inline constexpr uint32_t kDeleteTasksDefaultLimit = 200;
inline constexpr uint32_t kDeleteTasksMaxLimit = 1000;

// Marks the signer's pending task completed, unless its deadline passed (a block at the
// deadline still may), a drain clean-up's slot is still the signer's, or a given signature does
// not verify.
Result<v1::MsgCompleteDeleteResponse> CompleteDelete(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgCompleteDelete& msg);
// The same handling, for the host application.
Result<v1::MsgCompleteDeleteResponse> CompleteDeleteAs(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgCompleteDelete& msg);

// Whether a fee-free completion by signer would pass the task checks of CompleteDelete (the
// signature aside); for the host's admission path. Changes nothing.
bool DeleteCompleteExemptPrecheck(const Keeper& keeper, const chain::Context& ctx,
                                  std::string_view taskId, std::string_view signer);

// The signature must be the signer's over the raw-hash complete-delete payload of the task,
// the signer's lower-case hex address, the message's key and nonce, and the block's chain id.
Result<void> verifyDeleteSignature(const v1::MsgCompleteDelete& msg, const chain::Context& ctx);

// The miner's tasks (or every task) in ascending id, filtered by status, paged by offset.
Result<v1::QueryDeleteTasksResponse> QueryDeleteTasks(const Keeper& keeper,
                                                      const chain::Context& ctx,
                                                      const v1::QueryDeleteTasksRequest& req);

}  // namespace korvel::storage
