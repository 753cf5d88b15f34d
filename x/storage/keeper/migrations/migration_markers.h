#pragma once
// One-byte store entries whose presence says a one-off migration has run. Never deleted.

#include <cstdint>

#include "chain/context.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Any stored value counts.
bool HasMigrationMarker(const Keeper& keeper, const chain::Context& ctx, uint8_t key);
// Writes the byte 0x01.
void SetMigrationMarker(const Keeper& keeper, const chain::Context& ctx, uint8_t key);

}  // namespace korvel::storage
