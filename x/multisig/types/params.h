#pragma once
// Multisig parameters: defaults and validation.

#include <cstdint>

#include "korvel/multisig/v1/multisig.pb.h"
#include "util/error.h"

namespace korvel::multisig {

inline constexpr uint32_t kDefaultMaxMembers = 20;

// authority "", max_members 20.
v1::Params DefaultParams();

// "max_members must be positive" when max_members is 0; any authority text passes.
Result<void> Validate(const v1::Params& params);

}  // namespace korvel::multisig
