/*
 * Reads amount texts, taking an empty one as zero, and bounds limits below at -1.
 */
#include "x/agentkey/types/records.h"

namespace korvel::agentkey {

Result<math::Int> readAmount(std::string_view text) {
  if (text.empty()) return math::Int();
  return math::Int::fromString(text);
}

bool validLimit(const math::Int& limit) { return limit >= math::Int(-1); }

}  // namespace korvel::agentkey
