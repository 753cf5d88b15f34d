#pragma once
// The vesting-liability counter: the mining rewards credited to buckets and not yet released,
// kept step by step by credits and claims once it has been built from the buckets.

#include <cstdint>

#include "chain/context.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Over every bucket that decodes, total − released where positive. Never fails.
Result<math::Int> unclaimedVesting(const Keeper& keeper, const chain::Context& ctx);

// Missing or unparsable reads as 0; an absent or negative amount is written as "0".
math::Int GetVestingLiability(const Keeper& keeper, const chain::Context& ctx);
void setVestingLiability(const Keeper& keeper, const chain::Context& ctx, const math::Int& amount);

// Applies a signed change once the counter is built; before that the rebuild counts it.
Result<void> adjustVestingLiability(const Keeper& keeper, const chain::Context& ctx,
                                    const math::Int& delta);

// The counter, rebuilt first while its built marker is missing.
Result<math::Int> EnsureVestingLiability(const Keeper& keeper, const chain::Context& ctx);
// Counts the buckets, files every settled one for pruning, stores the counter and its marker.
Result<math::Int> RebuildVestingLiability(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
