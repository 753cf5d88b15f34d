/*
 * Stores delete tasks together with two indexes, one by miner and one by deadline, and expires
 * pending tasks whose time has come. SetDeleteTask keeps the three kinds of key in step, so
 * changes to a task should go through it rather than straight to the store. The miner walk finds
 * ids in its index and loads the records behind them, while the sweep follows the deadline index
 * and writes each expired task back through SetDeleteTask.
 */
#include "x/storage/keeper/deals/delete_tasks.h"

#include <string>
#include <utility>
#include <vector>

#include "chain/store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

// The deadline a task is filed under: only pending tasks with a real deadline have one.
int64_t indexedDeadline(const v1::DeleteTask& task) {
  return task.status() == kDeleteTaskPending && task.deadline_unix() >= 1 ? task.deadline_unix()
                                                                          : 0;
}

}  // namespace

Result<void> SetDeleteTask(const Keeper& keeper, const chain::Context& ctx,
                           const v1::DeleteTask& task) {
  // Encoding comes before the first write, so a task that cannot be encoded leaves the record and
  // its indexes as they were.
  auto raw = encodeStored(task);
  if (!raw) return fail(raw.error());
  chain::KVStore& store = keeper.store(ctx);
  const int64_t newDeadline = indexedDeadline(task);
  // The old record must be read before it is overwritten, as it alone tells which index keys were
  // filed for it. Moving a pending task from deadline 100 to 200 removes the key at 100 here and
  // adds the one at 200 below.
  if (auto old = GetDeleteTask(keeper, ctx, task.task_id())) {
    const int64_t oldDeadline = indexedDeadline(*old);
    if (oldDeadline > 0 && oldDeadline != newDeadline) {
      store.remove(deleteTaskDeadlineKey(oldDeadline, old->task_id()));
    }
    // Without this, a task given to another miner would still be listed for the former one.
    if (!old->miner_address().empty() && old->miner_address() != task.miner_address()) {
      store.remove(minerDeleteTaskKey(old->miner_address(), old->task_id()));
    }
  }
  store.set(deleteTaskKey(task.task_id()), *raw);
  store.set(minerDeleteTaskKey(task.miner_address(), task.task_id()), Bytes{});
  if (newDeadline >= 1) {
    store.set(deleteTaskDeadlineKey(newDeadline, task.task_id()), Bytes{});
  } else {
    // Clears the entry under the task's own deadline even when no readable old record pointed to
    // it.
    store.remove(deleteTaskDeadlineKey(task.deadline_unix(), task.task_id()));
  }
  return {};
}

// Gives the same empty result for a missing record and for one that does not decode, so callers
// cannot tell the two apart.
std::optional<v1::DeleteTask> GetDeleteTask(const Keeper& keeper, const chain::Context& ctx,
                                            std::string_view taskId) {
  auto raw = keeper.store(ctx).get(deleteTaskKey(taskId));
  if (!raw) return std::nullopt;
  v1::DeleteTask task;
  if (!decodeRecord(*raw, task)) return std::nullopt;
  return task;
}

void IterateDeleteTasks(const Keeper& keeper, const chain::Context& ctx,
                        const Keeper::Visit<v1::DeleteTask>& fn) {
  const uint8_t prefix[] = {kDeleteTaskPrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    v1::DeleteTask task;
    if (!decodeRecord(it->value(), task)) continue;
    // A true from fn ends the walk, here and in the miner walk.
    if (fn(task)) return;
  }
}

void IterateMinerDeleteTasks(const Keeper& keeper, const chain::Context& ctx,
                             std::string_view miner, const Keeper::Visit<v1::DeleteTask>& fn) {
  // With an empty task id the key is just the part shared by this miner's entries; what follows it
  // in a found key is the task id.
  const Bytes prefix = minerDeleteTaskKey(miner, "");
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    const BytesView key = it->key();
    const std::string taskId(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
    auto task = GetDeleteTask(keeper, ctx, taskId);
    // An entry whose record is missing or unreadable is passed over and does not reach fn.
    if (!task) continue;
    if (fn(*task)) return;
  }
}

Result<int64_t> SweepExpiredDeleteTasks(const Keeper& keeper, const chain::Context& ctx,
                                        int64_t now, int64_t limit) {
  if (limit < 1) limit = kDeleteTaskSweepLimit;
  chain::KVStore& store = keeper.store(ctx);

  // The walk only reads; the writes follow it in walk order, so the outcome does not depend on
  // what the store's iterators make of writes under them. A task has one deadline, so at most
  // one of its entries can match it and the choices made here cannot change each other.
  struct DueEntry {
    Bytes key;
    std::optional<v1::DeleteTask> expire;
  };
  std::vector<DueEntry> due;
  int64_t planned = 0;
  const uint8_t prefix[] = {kDeleteTaskDeadlinePrefix};
  // The limit counts tasks to expire, not entries. Stale entries are collected for removal without
  // using it up.
  for (auto it = chain::prefixIterator(store, prefix); it->valid() && planned < limit; it->next()) {
    auto entry = parseTimeIndexKey(kDeleteTaskDeadlinePrefix, it->key());
    if (!entry) continue;
    // Relies on the keys being in deadline order: the first entry after now ends the walk. An
    // entry due exactly at now is taken, although CompleteDelete accepts a confirmation in that
    // same second, so whichever runs first in the block decides.
    if (entry->dueUnix > now) break;
    DueEntry d{Bytes(it->key().begin(), it->key().end()), std::nullopt};
    auto task = GetDeleteTask(keeper, ctx, entry->id);
    // The record has the last word. If an entry says 100 but the task is closed or now has
    // deadline 200, only the entry is removed and the task is left alone.
    if (task && task->status() == kDeleteTaskPending && task->deadline_unix() == entry->dueUnix) {
      d.expire = std::move(*task);
      ++planned;
    }
    due.push_back(std::move(d));
  }

  int64_t expired = 0;
  for (DueEntry& d : due) {
    store.remove(d.key);
    if (!d.expire) continue;
    v1::DeleteTask& task = *d.expire;
    task.set_status(std::string(kDeleteTaskExpired));
    if (auto w = SetDeleteTask(keeper, ctx, task); !w) return fail(w.error());
    ctx.events().emit("korvel.storage.delete_expired", {{"task_id", task.task_id()},
                                                        {"intent_id", task.intent_id()},
                                                        {"miner", task.miner_address()}});
    ++expired;
  }
  // Stale entries that were merely removed are not part of this count.
  return expired;
}

}  // namespace korvel::storage
