#pragma once
// The yearly decay of the emission: from an anchor time, each emission year books a budget per
// pool (a quarter of what it holds then, all of it in the terminal year), and a pool's per-block
// ceiling spreads its budget over the year's blocks, never above 1000 KVL per 5-second block.

#include <cstdint>
#include <optional>

#include "chain/context.h"
#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/params.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The four emission pools in the order the decay names them.
struct EmissionAmounts {
  math::Int storage;
  math::Int validator;
  math::Int foundation;
  math::Int retrieval;
  bool operator==(const EmissionAmounts&) const = default;
};

struct EmissionYear {
  uint64_t yearIndex = 0;
  EmissionAmounts budgets;
};

// The stored anchor; 0 when not armed (missing, not 8 bytes, or 0).
int64_t EmissionDecayAnchor(const Keeper& keeper, const chain::Context& ctx);
// The anchor, armed first at the ramp start (else the block time) when needed.
int64_t armEmissionDecayAnchor(const Keeper& keeper, const chain::Context& ctx);

// Nothing when none is stored; a record that does not decode is "decay: unmarshal year state".
Result<std::optional<v1::EmissionYearState>> getEmissionYearState(const Keeper& keeper,
                                                                  const chain::Context& ctx);
Result<void> setEmissionYearState(const Keeper& keeper, const chain::Context& ctx,
                                  uint64_t yearIndex, const EmissionAmounts& budgets);

// The year at this block and its budgets; a year not stored yet is booked from the pools.
Result<EmissionYear> refreshEmissionYearState(const Keeper& keeper, const chain::Context& ctx,
                                              const v1::Params& params,
                                              const v1::RewardPools& pools);

// A yearly budget spread over the year's blocks at the target block time, capped per block.
math::Int emissionPerBlock(const math::Int& budget, const v1::Params& params);

// The per-block ceilings of the four pools; all zero while the decay is off.
Result<EmissionAmounts> emissionCeilings(const Keeper& keeper, const chain::Context& ctx,
                                         const v1::Params& params, const v1::RewardPools& pools);

// Whether this block lies in the horizon's last year or later; false while no anchor is armed.
bool emissionTerminalYear(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Params& params);

}  // namespace korvel::storage
