/*
 * Does the day and limit arithmetic of the ledgers, without clock or store.
 */
#include "x/agentkey/keeper/ledger_math.h"

namespace korvel::agentkey {

int64_t nextUTCMidnight(int64_t t) {
  constexpr int64_t kDay = 86400;
  int64_t day = t / kDay;
  // Division truncates toward zero: t = -1 gives day 0, lowered to -1, so the result is 0.
  if (t % kDay < 0) --day;  // floor for times before 1970
  return (day + 1) * kDay;
}

bool limitExceeded(const math::Int& used, const math::Int& amount, const math::Int& limit) {
  if (limit.isNegative()) return false;
  if (used > limit) return true;
  return amount > limit - used;
}

}  // namespace korvel::agentkey
