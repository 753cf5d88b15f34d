/*
 * Keeps one counter per miner, stored with the epoch it belongs to, and reads or raises it against
 * the limit in the parameters. A new epoch needs no reset: a record from another epoch simply
 * reads as unused. The budget query only reports, while the consume step writes and can refuse.
 */
#include "x/storage/keeper/repair/maintenance_quota.h"

#include <string>

#include "chain/errors.h"
#include "korvel/storage/v1/economy.pb.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

std::optional<FreeAttemptRecord> getFreeMaintenanceAttempt(const Keeper& keeper,
                                                           const chain::Context& ctx,
                                                           std::string_view miner) {
  return readFreeAttempt<v1::FreeMaintenanceAttempt>(keeper, ctx, FreeMaintenanceAttemptKey(miner));
}

Result<void> setFreeMaintenanceAttempt(const Keeper& keeper, const chain::Context& ctx,
                                       std::string_view miner, std::string_view epochId,
                                       uint32_t count) {
  return writeFreeAttempt<v1::FreeMaintenanceAttempt>(keeper, ctx, FreeMaintenanceAttemptKey(miner),
                                                      epochId, count);
}

FreeQuotaBudget FreeMaintenanceAttemptBudget(const Keeper& keeper, const chain::Context& ctx,
                                             std::string_view miner) {
  auto params = keeper.GetParams(ctx);
  if (!params) return {};
  const uint32_t limit = params->free_maintenance_attempts_per_epoch();
  // With a limit of 0 this gives {0, 0}; an empty address gives {0, limit}.
  if (limit == 0 || miner.empty()) return {0, limit};
  auto record = getFreeMaintenanceAttempt(keeper, ctx, miner);
  // A count of 240 from epoch_1 must not weigh on epoch_2, where the answer is {0, limit}.
  if (record && record->epochId == currentFreeQuotaEpoch(keeper, ctx)) {
    return {record->count, limit};
  }
  return {0, limit};
}

Result<void> ConsumeFreeMaintenanceAttempt(const Keeper& keeper, const chain::Context& ctx,
                                           std::string_view miner) {
  auto params = keeper.GetParams(ctx);
  // Unlike the budget query, consuming passes the read error on.
  if (!params) return fail(params.error());
  const uint32_t limit = params->free_maintenance_attempts_per_epoch();
  // Success without a write: a limit of 0 switches counting off and does not refuse the attempt.
  if (limit == 0 || miner.empty()) return {};
  return consumeFreeAttempt<v1::FreeMaintenanceAttempt>(
      keeper, ctx, FreeMaintenanceAttemptKey(miner), miner, limit, ErrFreeMaintenanceQuotaExhausted,
      "maintenance attempts");
}

}  // namespace korvel::storage
