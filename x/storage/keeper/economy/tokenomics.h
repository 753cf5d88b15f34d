#pragma once
// The genesis tokenomics: the fixed supply minted once into the module account "supply", moved
// into "storage" and booked into the reward pools, with the recipients of the foundation and
// retrieval pools. A marker makes every later call return at once; a chain whose pools an
// imported genesis booked only gets the marker and its missing recipients.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr std::string_view kSupplyModuleAccount = "supply";

bool TokenomicsInitialized(const Keeper& keeper, const chain::Context& ctx);

// The recipient text stored under 0x18, 0x19 or 0x1b; "" when none is stored.
std::string tokenomicsAddress(const Keeper& keeper, const chain::Context& ctx, uint8_t key);

// The retrieval reward pool's recipient (0x19), for the retrieval module; "" when unset.
std::string RetrievalAddress(const Keeper& keeper, const chain::Context& ctx);

// The host's one-time set-up. The booking runs on a branch committed only when every step
// succeeded, so a failed call mints, pays and writes nothing and a later call starts over.
Result<void> InitTokenomics(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view foundation, std::string_view retrieval);

}  // namespace korvel::storage
