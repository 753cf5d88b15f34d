#pragma once
// The retrieval module's genesis state: default and validation.

#include <cstdint>

#include "korvel/retrieval/v1/genesis.pb.h"
#include "util/error.h"

namespace korvel::retrieval {

inline constexpr uint32_t kMaxAnswererGrantsPerOperator = 32;

// The default parameters and nothing else.
v1::GenesisState DefaultGenesis();

// The parameters, the node count, each node and probe (ids unique), the window cursor when
// probes exist, then the answerer grants (bech32, not to itself, unique, at most 32
// per operator). The number of nodes per operator is not tested here.
Result<void> ValidateGenesis(const v1::GenesisState& state);

}  // namespace korvel::retrieval
