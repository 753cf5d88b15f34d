#pragma once
// One-off repairs of deal records written before later rules: receipts without a sector
// commitment, placement slots without their content, and the miners' capacity reservations.

#include <cstdint>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Receipts lacking a commitment get their shard hash as one. Marker 0x42.
Result<void> MigrateReceiptCommitmentsV1(const Keeper& keeper, const chain::Context& ctx);
// Slots lacking a shard hash get the hash and size of their receipt; the count of slots filled.
// Marker 0x49.
Result<uint64_t> MigrateAssignmentContentPinningV1(const Keeper& keeper,
                                                   const chain::Context& ctx);
// The reservations of open intents rebuilt from zero. Marker 0x4e.
Result<void> MigrateReservedAssignmentsV1(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
