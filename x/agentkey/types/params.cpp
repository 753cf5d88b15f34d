/*
 * Supplies the default parameters, fills gaps in a stored set and checks the result. Limits are
 * defaulted one by one, while the three fees are treated as a unit. Validate does not fill
 * anything in, so a set with zero limits passes only after they have been given values.
 */
#include "x/agentkey/types/params.h"

#include "math/int.h"

namespace korvel::agentkey {
namespace {

// Absent and "0" are zero; "-1" and unparsable text are not, so a set holding either is not
// replaced by the defaults.
bool feeIsZero(const std::string& text) {
  if (text.empty()) return true;
  auto v = math::Int::fromString(text);
  return v && v->isZero();
}

}  // namespace

v1::ServiceFees DefaultServiceFees() {
  v1::ServiceFees fees;
  // With 0.1 KVL written as 10^17, one KVL is 10^18 of the units stored here. The update fee of 2
  // * 10^16 is thus 0.02 KVL.
  fees.set_register_("100000000000000000");
  fees.set_revoke("0");
  fees.set_update("20000000000000000");
  return fees;
}

v1::Params DefaultParams() {
  v1::Params p;
  p.set_max_permissions(kDefaultMaxPermissions);
  *p.mutable_service_fees() = DefaultServiceFees();
  p.set_max_keys_per_master(kDefaultMaxKeysPerMaster);
  p.set_max_tokens_per_key(kDefaultMaxTokensPerKey);
  p.set_max_token_entries_per_master(kDefaultMaxTokenEntriesPerMaster);
  return p;
}

bool IsZero(const v1::ServiceFees& fees) {
  return feeIsZero(fees.register_()) && feeIsZero(fees.revoke()) && feeIsZero(fees.update());
}

v1::Params WithDefaults(v1::Params params) {
  if (params.max_keys_per_master() == 0) params.set_max_keys_per_master(kDefaultMaxKeysPerMaster);
  if (params.max_tokens_per_key() == 0) params.set_max_tokens_per_key(kDefaultMaxTokensPerKey);
  if (params.max_token_entries_per_master() == 0) {
    params.set_max_token_entries_per_master(kDefaultMaxTokenEntriesPerMaster);
  }
  // Fees of "0", "5", "0" are kept, so register and update stay free; "0", "0", "0" is replaced as
  // a whole.
  if (IsZero(params.service_fees())) *params.mutable_service_fees() = DefaultServiceFees();
  return params;
}

Result<void> Validate(const v1::Params& p) {
  if (p.max_permissions() == 0) return fail("max_permissions must be positive");
  if (p.max_keys_per_master() == 0) return fail("max_keys_per_master must be positive");
  if (p.max_tokens_per_key() == 0) return fail("max_tokens_per_key must be positive");
  if (p.max_token_entries_per_master() == 0) {
    return fail("max_token_entries_per_master must be positive");
  }
  // Compared last, when both values are known to be positive. Equal values pass: 100 tokens with
  // 100 entries is valid, 200 with 100 is not.
  if (p.max_token_entries_per_master() < p.max_tokens_per_key()) {
    return fail("max_tokens_per_key must not exceed max_token_entries_per_master");
  }
  return {};
}

}  // namespace korvel::agentkey
