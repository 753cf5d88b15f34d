#pragma once
// Reads of the stored repair tasks (0x09): a bounded, filtered page, and one task by id. The
// daemon's repair executor polls these.

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/query.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Page sizes: a limit of 0 asks for the default.
inline constexpr uint32_t kRepairTasksDefaultLimit = 200;
inline constexpr uint32_t kRepairTasksMaxLimit = 1000;

// Walks the tasks in id order, examining at most the scan limit (then truncated), filtered by
// intent and status, skipping offset matches (at most the scan limit).
Result<v1::QueryRepairTasksResponse> QueryRepairTasks(const Keeper& keeper,
                                                      const chain::Context& ctx,
                                                      const v1::QueryRepairTasksRequest& req);
// Absent or undecodable: 1101 "repair task <id> not found".
Result<v1::QueryRepairTaskResponse> QueryRepairTask(const Keeper& keeper, const chain::Context& ctx,
                                                    const v1::QueryRepairTaskRequest& req);

}  // namespace korvel::storage
