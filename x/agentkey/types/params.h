#pragma once
// The module's parameters: defaults, defaulting of a stored set and validation.

#include "korvel/agentkey/v1/agentkey.pb.h"
#include "util/error.h"

namespace korvel::agentkey {

inline constexpr uint32_t kDefaultMaxPermissions = 10;
inline constexpr uint32_t kDefaultMaxKeysPerMaster = 128;
inline constexpr uint32_t kDefaultMaxTokensPerKey = 128;
inline constexpr uint32_t kDefaultMaxTokenEntriesPerMaster = 2048;

// register 0.1 KVL, revoke 0, update 0.02 KVL.
v1::ServiceFees DefaultServiceFees();
v1::Params DefaultParams();

// Each fee absent or "0". A negative or malformed fee is not zero.
bool IsZero(const v1::ServiceFees& fees);

// Zero key and token limits take their defaults; all-zero fees become the default fees, any
// other set is kept whole. authority and max_permissions stay as they are.
v1::Params WithDefaults(v1::Params params);

// The first rule broken, as a plain error; authority and fees are not checked.
Result<void> Validate(const v1::Params& params);

}  // namespace korvel::agentkey
