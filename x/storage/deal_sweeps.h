#pragma once
// The module's own deal steps behind the end-block: the intents' time indexes and the purge
// queue.

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/services.h"

namespace korvel::storage {

// Holds the host's keeper by reference: the steps reach the payment, emission and session
// services through it, and they are wired after this object is made.
class ModuleDealSweeps final : public DealSweeps {
 public:
  explicit ModuleDealSweeps(const Keeper& keeper) : keeper_(keeper) {}

  Result<void> SweepExpiredIntents(const chain::Context& ctx, int64_t now) override;
  Result<void> SweepIntentPurges(const chain::Context& ctx) override;

 private:
  const Keeper& keeper_;
};

}  // namespace korvel::storage
