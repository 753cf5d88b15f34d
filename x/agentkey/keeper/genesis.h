#pragma once
// Genesis import and export of the agent-key store, and the one migration, which moves stored
// allowances from the earlier meaning of a 0 limit (unlimited) to -1.

#include <cstdint>

#include "chain/context.h"
#include "korvel/agentkey/v1/genesis.pb.h"
#include "util/error.h"
#include "x/agentkey/keeper/keeper.h"

namespace korvel::agentkey {

// Stores the records as given (no validation); a key without an allowance gets a frozen one.
Result<void> InitGenesis(const Keeper& keeper, const chain::Context& ctx,
                         const v1::GenesisState& state);
v1::GenesisState ExportGenesis(const Keeper& keeper, const chain::Context& ctx);

struct MigrationCount {
  uint64_t written = 0;
  std::optional<Error> error;  // the first write error; the walk stops there
};
MigrationCount MigrateUnlimitedLimits(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::agentkey
