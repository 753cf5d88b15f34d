#pragma once
// The emission ramp: the per-block release of the storage and retrieval pools held back while
// the network is young or small. A time ramp rises from a floor to the full rate; a capacity
// tier steps up in fifths with the smallest daily sample of the network's reward-counted bytes
// over a window of days, so a short spike does not raise the release.

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/params.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The UTC day of a unix time.
uint64_t dayNumber(int64_t unixSeconds);

// Takes today's sample once (the first block of the day) while the ramp is on, and drops the
// samples older than the window.
Result<void> RecordNetworkCapacityDay(const Keeper& keeper, const chain::Context& ctx);

// The running total of reward weight bytes; rebuilt from the miners (and stored) only when it
// is missing.
uint64_t networkStoredBytes(const Keeper& keeper, const chain::Context& ctx,
                            const v1::Params& params);

// The smallest sample of the window's days; 0 when there is none or the parameters cannot be
// read.
uint64_t NetworkCapacityWindowMin(const Keeper& keeper, const chain::Context& ctx);

// 0 to 5: fifths of the full size reached by the window minimum, 5 from the full size on.
uint32_t capacityTier(uint64_t windowMin, uint64_t fullBytes);
uint32_t capacityTierBps(const Keeper& keeper, const chain::Context& ctx, const v1::Params& params);
uint32_t retrievalTierBps(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Params& params);

// The configured ramp start, else the stored one, else 0.
int64_t EmissionRampStartUnix(const Keeper& keeper, const chain::Context& ctx);
// The same, but arms the stored start at the block time when there is none.
int64_t emissionStartUnix(const Keeper& keeper, const chain::Context& ctx);

// The storage factor: the smaller of the capacity and time rates, never below the floor.
uint32_t emissionFactorBps(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                           const v1::Params& params);

// The decay ceilings scaled by the ramp (full in the terminal year or with the ramp off).
math::Int EffectiveStorageRewardPerBlock(const Keeper& keeper, const chain::Context& ctx,
                                         const v1::Params& params, const math::Int& ceiling);
math::Int EffectiveRetrievalRewardPerBlock(const Keeper& keeper, const chain::Context& ctx,
                                           const v1::Params& params, const math::Int& ceiling);

}  // namespace korvel::storage
