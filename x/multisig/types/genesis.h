#pragma once
// The multisig genesis state: its default and the full validation the host may run. The
// module's own genesis hook checks only the parameters.

#include <cstdint>

#include "korvel/multisig/v1/genesis.pb.h"
#include "util/error.h"

namespace korvel::multisig {

// Default parameters, no wallets, no proposals.
v1::GenesisState DefaultGenesis();

// None when 2 <= threshold <= signerCount; otherwise
// "threshold must be between 2 and the signer count (<signerCount>)".
Result<void> ValidateThreshold(uint32_t threshold, uint64_t signerCount);

// Every genesis rule in order; the first failure as a plain error.
Result<void> Validate(const v1::GenesisState& state);

}  // namespace korvel::multisig
