#pragma once
// What the epoch distribution weighs a miner by besides its stored bytes: the network's
// bootstrap rate, a miner's bootstrap bytes, and its quality multipliers from its proof record,
// announced availability and retrieval record. All in basis points (10000 = 1.0).

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// boot_reward_bps at an empty network, falling linearly to 0 at boot_sunset_bytes.
uint32_t bootstrapRateBps(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Params& params);

// The unfilled part of a reachable miner's stake-capped capacity, at most its own weighted
// stored bytes; 0 without a stake cap.
math::Int bootstrapBytes(const v1::Miner& miner, const v1::Params& params);

struct QualityScores {
  uint64_t proof = 0;
  uint64_t availability = 0;
  uint64_t retrieval = 0;
  bool operator==(const QualityScores&) const = default;
};
QualityScores qualityScores(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                            const v1::Miner& miner);

// Between the minimum and maximum multiplier by the weighted scores.
uint64_t qualityMultiplierBps(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                              const v1::Miner& miner, const v1::Params& params);
// The same without the retrieval score, its weight left out.
uint64_t bootstrapQualityMultiplierBps(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                                       const v1::Miner& miner, const v1::Params& params);

}  // namespace korvel::storage
