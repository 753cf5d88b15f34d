#pragma once
// The removal of an intent that governance ordered, called by the moderation module.

#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// An unfinished intent is cancelled at the voluntary rate; a paid deal forfeits its deferred
// miners' fee. Either way it ends "terminated" / "deleted" and is queued for purging.
Result<void> DeleteIntentForGovernance(const Keeper& keeper, const chain::Context& ctx,
                                       std::string_view intentId);

}  // namespace korvel::storage
