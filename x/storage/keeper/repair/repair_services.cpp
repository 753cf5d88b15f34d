/*
 * Forwards each repair call of the keeper's services interface to the free function of the same
 * name, adding only the keeper it holds. Results and errors pass back unchanged, so the behaviour
 * is decided in those functions.
 */
#include "x/storage/keeper/repair/repair_services.h"

#include "x/storage/keeper/repair/drain_rounds.h"
#include "x/storage/keeper/repair/drain_settlement.h"
#include "x/storage/keeper/repair/repair_requests.h"
#include "x/storage/keeper/repair/repair_sweep.h"

namespace korvel::storage {

// The storage:: qualifier is needed here and below: inside the method the plain name finds the
// member, which hides the free function.
Result<void> ModuleRepairServices::SweepRepairTasks(const chain::Context& ctx, int64_t now) {
  return storage::SweepRepairTasks(keeper_, ctx, now);
}

Result<void> ModuleRepairServices::SweepMinerDrains(const chain::Context& ctx, int64_t now) {
  return storage::SweepMinerDrains(keeper_, ctx, now);
}

Result<void> ModuleRepairServices::CompleteDueMinerDrains(const chain::Context& ctx, int64_t now) {
  return storage::CompleteDueMinerDrains(keeper_, ctx, now);
}

Result<void> ModuleRepairServices::maybeScheduleRepair(const chain::Context& ctx,
                                                       const v1::Challenge& challenge,
                                                       int64_t now) {
  return storage::maybeScheduleRepair(keeper_, ctx, challenge, now);
}

}  // namespace korvel::storage
