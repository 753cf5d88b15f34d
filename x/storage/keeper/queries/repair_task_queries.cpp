/*
 * Answers repair task reads in two ways: a filtered page built by one bounded walk, and a lookup
 * by id. The page walk stops when the page is full or the scan limit is used up, and only the
 * latter marks the answer truncated.
 */
#include "x/storage/keeper/queries/repair_task_queries.h"

#include <algorithm>

#include "x/storage/keeper/core/query_scan_limit.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

Result<v1::QueryRepairTasksResponse> QueryRepairTasks(const Keeper& keeper,
                                                      const chain::Context& ctx,
                                                      const v1::QueryRepairTasksRequest& req) {
  // A limit of 0 becomes 200 and 5000 becomes 1000.
  const uint32_t limit =
      req.limit() == 0 ? kRepairTasksDefaultLimit : std::min(req.limit(), kRepairTasksMaxLimit);
  uint32_t offset = std::min(req.offset(), kQueryScanLimit);
  uint32_t examined = 0;
  v1::QueryRepairTasksResponse resp;
  keeper.IterateRepairTasks(ctx, [&](const v1::RepairTask& task) {
    // Tested before the scan limit, so a page that fills on the last permitted record is not
    // marked truncated.
    if (static_cast<uint32_t>(resp.tasks_size()) >= limit) return true;
    if (examined >= kQueryScanLimit) {
      resp.set_truncated(true);
      return true;
    }
    // Counts records before filtering, so a filter that matches nothing still ends at the limit.
    ++examined;
    if (!req.intent_id().empty() && task.intent_id() != req.intent_id()) return false;
    if (!req.status().empty() && task.status() != req.status()) return false;
    // Only tasks that passed both filters use up the offset.
    if (offset > 0) {
      --offset;
      return false;
    }
    *resp.add_tasks() = task;
    return false;
  });
  // The walk is already in id order; the sort keeps the page's order a property of the answer.
  std::stable_sort(
      resp.mutable_tasks()->begin(), resp.mutable_tasks()->end(),
      [](const v1::RepairTask& a, const v1::RepairTask& b) { return a.task_id() < b.task_id(); });
  resp.set_returned(static_cast<uint32_t>(resp.tasks_size()));
  return resp;
}

Result<v1::QueryRepairTaskResponse> QueryRepairTask(const Keeper& keeper, const chain::Context& ctx,
                                                    const v1::QueryRepairTaskRequest& req) {
  auto task = keeper.GetRepairTask(ctx, req.task_id());
  if (!task)
    return fail(chain::wrapf(ErrInvalidRequest, "repair task {} not found", req.task_id()));
  v1::QueryRepairTaskResponse resp;
  *resp.mutable_task() = std::move(*task);
  return resp;
}

}  // namespace korvel::storage
