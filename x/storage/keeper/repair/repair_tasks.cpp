/*
 * Stores repair tasks and keeps each one's deadline-index entry in step with its record. The index
 * time is computed from the task alone, so the old entry can be found again from the stored record
 * before that is overwritten. A write that bypasses SetRepairTask would therefore leave an entry
 * nobody can derive. The remaining functions read parameters, putting a usable default in place of
 * unset values.
 */
#include "x/storage/keeper/repair/repair_tasks.h"

#include <fmt/format.h>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"

namespace korvel::storage {

namespace {

// Three days: 3 * 86400 seconds.
constexpr int64_t kDefaultRepairDeadlineSeconds = 259'200;

}  // namespace

bool isLiveRepairTask(const v1::RepairTask& task) {
  return task.status() == kRepairOpen || task.status() == kRepairPending ||
         task.status() == kRepairClaimed;
}

std::string repairTaskId(std::string_view intentId, int32_t segment, int32_t shard) {
  return fmt::format("{}:{}:{}", intentId, segment, shard);
}

int64_t repairIndexTime(const v1::RepairTask& task) {
  if (!isLiveRepairTask(task)) return 0;
  int64_t at = task.deadline_unix();
  const int64_t claim = task.claim_deadline_unix();
  // The claim deadline counts only while the task is claimed. Deadline 1000 with claim 800 gives
  // 800; with claim 1200 it gives 1000; with no deadline and claim 800 it gives 800.
  if (task.status() == kRepairClaimed && claim > 0 && (at < 1 || claim < at)) at = claim;
  return at < 1 ? 0 : at;
}

Result<void> SetRepairTask(const Keeper& keeper, const chain::Context& ctx,
                           const v1::RepairTask& task) {
  // Encoding comes before any write, so a failure leaves both record and index as they were.
  auto bytes = encodeStored(task);
  if (!bytes) return fail(bytes.error());
  const int64_t next = repairIndexTime(task);
  chain::KVStore& kv = keeper.store(ctx);
  if (auto old = keeper.GetRepairTask(ctx, task.task_id())) {
    const int64_t previous = repairIndexTime(*old);
    // An unchanged time keeps its key, which is simply written again below. A task that stops
    // being live has next 0, so its old entry is removed and none is added.
    if (previous > 0 && previous != next) kv.remove(repairDeadlineKey(previous, task.task_id()));
  }
  kv.set(repairTaskKey(task.task_id()), *bytes);
  if (next > 0) kv.set(repairDeadlineKey(next, task.task_id()), toBytes(task.task_id()));
  return {};
}

Result<int64_t> repairDeadlineSeconds(const Keeper& keeper, const chain::Context& ctx) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const int64_t s = params->repair_deadline_seconds();
  return s < 1 ? kDefaultRepairDeadlineSeconds : s;
}

Result<uint32_t> autoRepairMinFailures(const Keeper& keeper, const chain::Context& ctx) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  return params->auto_repair_min_failures() == 0 ? 1u : params->auto_repair_min_failures();
}

Result<math::Int> repairReward(const Keeper& keeper, const chain::Context& ctx) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  // Only a positive amount counts as set: a repair reward of 0 with a proof reward of 5 pays 5.
  const math::Int repair = amountOf(params->repair_reward()).value();
  if (repair.isPositive()) return repair;
  const math::Int proof = amountOf(params->proof_reward()).value();
  if (proof.isPositive()) return proof;
  return math::Int();
}

std::string expectedReceiptHash(const v1::MinerReceipt& receipt) {
  return receipt.shard_hash().empty() ? receipt.sector_commitment() : receipt.shard_hash();
}

}  // namespace korvel::storage
