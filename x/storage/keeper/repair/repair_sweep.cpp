/*
 * Advances repair tasks whose time has come, in two passes. The first reads the due index entries
 * and their tasks and decides what happens to each; the second writes the records, index changes
 * and events. The task's new state is built in the first pass, and SetRepairTask later compares it
 * with the record still stored to move the index entry.
 */
#include "x/storage/keeper/repair/repair_sweep.h"

#include <string>
#include <vector>

#include "x/storage/keeper/core/deadline_index.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/types/deal_records.h"

namespace korvel::storage {

namespace {

enum class Plan { kDropEntry, kExpire, kReopen };

// A dropped entry uses only the key, as there may be no readable task; the other two plans use
// only the task, from which SetRepairTask derives both index keys.
struct Planned {
  Plan plan;
  Bytes entryKey;
  v1::RepairTask task;
  std::string previousAssignee;
};

}  // namespace

Result<void> SweepRepairTasks(const Keeper& keeper, const chain::Context& ctx, int64_t now) {
  std::vector<Planned> plans;
  for (auto& entry : dueRepairTaskIndexEntries(keeper, ctx, now)) {
    auto task = keeper.GetRepairTask(ctx, entry.id);
    if (!task || !isLiveRepairTask(*task)) {
      plans.push_back({Plan::kDropEntry, std::move(entry.key), {}, {}});
      continue;
    }
    // The task's own deadline is tested before the claim's, so a task past both expires and is not
    // reopened.
    if (task->deadline_unix() > 0 && task->deadline_unix() < now) {
      std::string previous = task->assignee();
      task->set_status(std::string(kRepairExpired));
      plans.push_back({Plan::kExpire, {}, std::move(*task), std::move(previous)});
    } else if (task->status() == kRepairClaimed && task->claim_deadline_unix() > 0 &&
               task->claim_deadline_unix() < now) {
      // The assignee is kept on reopening. With deadline 1000 and claim deadline 800, a sweep at
      // 801 makes the task pending and its index entry moves from 800 to 1000.
      task->set_status(std::string(kRepairPending));
      task->set_claim_deadline_unix(0);
      plans.push_back({Plan::kReopen, {}, std::move(*task), {}});
    }
  }
  for (const Planned& p : plans) {
    if (p.plan == Plan::kDropEntry) {
      keeper.store(ctx).remove(p.entryKey);
      continue;
    }
    const v1::RepairTask& task = p.task;
    if (auto w = SetRepairTask(keeper, ctx, task); !w) return w;
    if (p.plan == Plan::kReopen) {
      ctx.events().emit("korvel.storage.repair_task_reopened",
                        {{"task_id", task.task_id()},
                         {"intent_id", task.intent_id()},
                         {"deadline_unix", std::to_string(task.deadline_unix())}});
      continue;
    }
    // SetRepairTask maintains only the deadline index, so an expired drain task has to be taken
    // out of its miner's list here.
    if (task.reason() == kReasonMinerDrain) {
      if (auto r = keeper.indexes().drainTasksByMiner.remove(
              ctx, {task.drain_miner_address(), task.task_id()});
          !r) {
        return r;
      }
    }
    // The overdue time is at least 1 because the deadline test is strict: deadline 1000 swept at
    // 1001 gives 1.
    ctx.events().emit("korvel.storage.repair_task_expired",
                      {{"task_id", task.task_id()},
                       {"intent_id", task.intent_id()},
                       {"deadline_unix", std::to_string(task.deadline_unix())},
                       {"overdue_seconds", std::to_string(now - task.deadline_unix())},
                       {"previous_assignee", p.previousAssignee}});
  }
  return {};
}

}  // namespace korvel::storage
