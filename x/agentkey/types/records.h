#pragma once
// Agent-key statuses and the amounts of the module's records: decimal wei texts where the empty
// text is an absent amount (read as 0) and a limit of -1 means unlimited.

#include <string_view>

#include "math/int.h"
#include "util/error.h"

namespace korvel::agentkey {

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusRevoked = "revoked";
inline constexpr std::string_view kStatusExpired = "expired";

// The feepool module account that collects the module's service fees.
inline constexpr std::string_view kFeePoolModuleAccount = "feepool";

// "" is 0; any other text must be a decimal integer (the math::Int parser's errors).
Result<math::Int> readAmount(std::string_view text);

// A limit may be -1 (unlimited) or any non-negative amount.
bool validLimit(const math::Int& limit);

// Whether a key with that expiry is expired at now: 0 < expiresAt < now.
inline bool expiredAt(int64_t expiresAt, int64_t now) { return expiresAt > 0 && expiresAt < now; }

}  // namespace korvel::agentkey
