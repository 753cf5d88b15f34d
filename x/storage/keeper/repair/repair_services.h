#pragma once
// Repair tasks and miner drain as the keeper's neighbours reach them: the two end-of-block
// sweeps, the drain completions and the repair a storage-proof timeout may open.

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/services.h"

namespace korvel::storage {

class ModuleRepairServices final : public RepairServices {
 public:
  // Holds the host's keeper by reference: it is wired after this object is made.
  explicit ModuleRepairServices(const Keeper& keeper) : keeper_(keeper) {}

  Result<void> SweepRepairTasks(const chain::Context& ctx, int64_t now) override;
  Result<void> SweepMinerDrains(const chain::Context& ctx, int64_t now) override;
  Result<void> CompleteDueMinerDrains(const chain::Context& ctx, int64_t now) override;
  Result<void> maybeScheduleRepair(const chain::Context& ctx, const v1::Challenge& challenge,
                                   int64_t now) override;

 private:
  const Keeper& keeper_;
};

}  // namespace korvel::storage
