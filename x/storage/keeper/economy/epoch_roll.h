#pragma once
// The epoch roll: after an epoch's distribution and fee release, the next epoch's challenges
// are generated one batch per block, and the new epoch opens when they are done.

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/challenge_gen_state.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// One block's share of the challenge generation (the keeper's challenge batch); the epoch opens
// when it is done.
Result<void> advanceEpochRoll(const Keeper& keeper, const chain::Context& ctx);

// Opens the epoch the state names, started now, and drops the generation document and the
// challenges of the epoch 1000 before it.
Result<void> finishEpochRoll(const Keeper& keeper, const chain::Context& ctx,
                             const ChallengeGenState& state);

}  // namespace korvel::storage
