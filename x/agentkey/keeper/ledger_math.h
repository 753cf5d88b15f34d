#pragma once
// The two small rules the allowance and token ledgers share: when a daily window ends and
// whether a spend passes a limit.

#include <cstdint>

#include "math/int.h"

namespace korvel::agentkey {

// 00:00:00 UTC of the day after t's UTC date (a t exactly at midnight gives the next one).
int64_t nextUTCMidnight(int64_t t);

// A negative limit is unlimited; otherwise exceeded when used is already past the limit or the
// amount does not fit in what is left.
bool limitExceeded(const math::Int& used, const math::Int& amount, const math::Int& limit);

}  // namespace korvel::agentkey
