#pragma once
// When an intent changes hands, the previous owner's records that point at it leave that
// owner's collections, with their direct children.

#include <cstdint>
#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// How many records were deleted. Only direct children go: a grandchild stays with a parent
// that no longer exists. A record met by both passes is deleted and counted once.
Result<uint64_t> DropRecordsForIntent(const Keeper& keeper, const chain::Context& ctx,
                                      std::string_view intentId, std::string_view user);

}  // namespace korvel::storage
