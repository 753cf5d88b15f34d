#pragma once
// The money side of a drain hand-over, and the drain's end: each completed drain task is paid
// from the draining miner's escrow, leaves a clean-up delete task for the old copy and moves a
// part of the draining miner's unreleased deal-fee share to the repairer; a draining miner that
// holds nothing more gets the escrow's rest back on its stake and begins the ordinary exit.

#include <cstdint>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// What was paid to the assignee (at most the escrow). previous is the slot's receipt as it
// stood before the repairer's replaced it.
Result<math::Int> settleDrainTask(const Keeper& keeper, const chain::Context& ctx,
                                  const v1::RepairTask& task, int64_t now,
                                  const v1::MinerReceipt& previous);
// The "drain:<task id>" delete task for the previous holder's copy; nothing when the slot had
// no receipt.
Result<void> enqueueDrainCleanup(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                                 const v1::MinerReceipt& previous, const v1::RepairTask& task);
// Moves one (k + 1)-th of from's unreleased share of each tranche to to, k being the slots of
// the deal from still holds; the total moved.
Result<math::Int> reassignDrainShare(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view intentId, std::string_view from,
                                     std::string_view to);
// Whether the miner's drain was completed now.
Result<bool> maybeCompleteMinerDrain(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view miner, int64_t now);
// Every draining miner, in address order; the first error fails the step (and the block).
Result<void> CompleteDueMinerDrains(const Keeper& keeper, const chain::Context& ctx, int64_t now);

}  // namespace korvel::storage
