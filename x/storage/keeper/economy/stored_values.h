#pragma once
// The small values the emission side keeps under one-byte keys: amounts as decimal text (the
// tokens-released counter, the vesting liability) and unix times as 8 bytes big-endian (the ramp
// start, the decay anchor).

#include <cstdint>

#include "chain/context.h"
#include "math/int.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Missing, unparsable or negative text reads as 0.
math::Int readDecimalAmount(const Keeper& keeper, const chain::Context& ctx, uint8_t key);
// A negative amount is written as "0".
void writeDecimalAmount(const Keeper& keeper, const chain::Context& ctx, uint8_t key,
                        const math::Int& amount);

// Missing or not exactly 8 bytes reads as 0.
int64_t readUnixTime(const Keeper& keeper, const chain::Context& ctx, uint8_t key);
void writeUnixTime(const Keeper& keeper, const chain::Context& ctx, uint8_t key, int64_t unix);

}  // namespace korvel::storage
