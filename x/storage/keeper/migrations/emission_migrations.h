#pragma once
// The tokenomics keys the emission depends on (marker, foundation and retrieval recipients, the
// year state): two tests of them and the one-off migrations that restore or change them.

#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/economy.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Whether 0x17, 0x18 and 0x19 are all stored.
bool EmissionStateIntact(const Keeper& keeper, const chain::Context& ctx);
// rewardPoolsInstalled of the stored pools (economy/pool_split.h).
Result<bool> RewardPoolsInstalled(const Keeper& keeper, const chain::Context& ctx);

// Writes the missing tokenomics keys on a chain whose pools are installed; the addresses are
// stored as passed, an empty one leaves its key missing.
Result<void> MigrateTokenomicsInitMarkerV1(const Keeper& keeper, const chain::Context& ctx,
                                           std::string_view foundation,
                                           std::string_view retrieval);
// Replaces a stored foundation recipient once (marker 0x1c); changed when the text differs.
Result<bool> MigrateFoundationRecipientV1(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view address);
// Fills the decay parameters and builds the first emission year state.
Result<bool> MigrateEmissionEconomyV1(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
