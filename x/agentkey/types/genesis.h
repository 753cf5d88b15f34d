#pragma once
// The agent-key genesis state: its default and its validation (plain errors, the first problem
// found).

#include "korvel/agentkey/v1/genesis.pb.h"
#include "math/int.h"
#include "util/error.h"

namespace korvel::agentkey {

// Default parameters and empty lists.
v1::GenesisState DefaultGenesis();

// Keys, allowances, token policies, token modes and encryption keys, in that order; the
// parameters are validated apart.
Result<void> Validate(const v1::GenesisState& state);

// A present amount below -1.
bool isBelowUnlimited(std::string_view amount);

}  // namespace korvel::agentkey
