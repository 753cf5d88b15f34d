/*
 * Supplies the default parameters and the check on them, which reads max_members and leaves
 * authority alone.
 */
#include "x/multisig/types/params.h"

namespace korvel::multisig {

v1::Params DefaultParams() {
  v1::Params p;
  p.set_authority("");
  p.set_max_members(kDefaultMaxMembers);
  return p;
}

Result<void> Validate(const v1::Params& params) {
  if (params.max_members() == 0) return fail("max_members must be positive");
  return {};
}

}  // namespace korvel::multisig
