#pragma once
// Delete tasks: a miner's order to drop one stored shard and confirm it on chain. The record
// sits under its id, with the miner's index beside it and, while it is pending with a
// deadline, an entry in the deadline index that the end-block sweep walks.

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The end-block sweep's default batch.
inline constexpr int64_t kDeleteTaskSweepLimit = 64;

// Stores the task and keeps the miner's index and the deadline index in step with it.
Result<void> SetDeleteTask(const Keeper& keeper, const chain::Context& ctx,
                           const v1::DeleteTask& task);

// Absent or undecodable: nothing.
std::optional<v1::DeleteTask> GetDeleteTask(const Keeper& keeper, const chain::Context& ctx,
                                            std::string_view taskId);

// Ascending task id; records that do not decode are skipped.
void IterateDeleteTasks(const Keeper& keeper, const chain::Context& ctx,
                        const Keeper::Visit<v1::DeleteTask>& fn);

// The miner's tasks in ascending task id, through its index; entries whose record is gone (or
// does not decode) are skipped.
void IterateMinerDeleteTasks(const Keeper& keeper, const chain::Context& ctx,
                             std::string_view miner, const Keeper::Visit<v1::DeleteTask>& fn);

// Marks "expired" the pending tasks whose deadline is at or before now, at most limit of them
// (below 1: 64), and drops the deadline entries it passes; returns how many expired.
Result<int64_t> SweepExpiredDeleteTasks(const Keeper& keeper, const chain::Context& ctx,
                                        int64_t now, int64_t limit);

}  // namespace korvel::storage
