#pragma once
// Predictions, from chain state alone, of whether a fee-free repair claim or completion would
// pass its handler; for the host's admission path. They only read, and every refusal or failed
// read is false.

#include <string_view>

#include "chain/context.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The claim rules in their order, without the drain segment rule.
bool RepairClaimExemptPrecheck(const Keeper& keeper, const chain::Context& ctx,
                               std::string_view taskId, std::string_view miner);
// Claimed by that miner, task deadline not passed, and for a drain task the slot still held by
// the draining miner (an obsolete hand-over pays a fee).
bool RepairCompleteExemptPrecheck(const Keeper& keeper, const chain::Context& ctx,
                                  std::string_view taskId, std::string_view miner);

}  // namespace korvel::storage
