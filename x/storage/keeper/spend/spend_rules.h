#pragma once
// The storage module's spend rules for agent keys: for each storage message an agent may run,
// the most wei it can spend from the agent's allowance. Registered in the agent-key registry
// under the owner "storage", each rule holding a copy of the keeper taken at registration.

#include <string_view>

#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr std::string_view kSpendRuleOwner = "storage";

// Registers the 25 rules in table order. A sealed registry refuses each row and is passed over;
// any other refusal stops the registration with that error.
Result<void> registerSpendExtractors(const Keeper& keeper);

// The host's entry: registers the table again over this keeper. A refusal other than a sealed
// registry is a wiring fault and throws std::logic_error.
void RebindSpendExtractors(const Keeper& keeper);

}  // namespace korvel::storage
