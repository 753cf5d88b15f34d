#pragma once
// Session gas seen from an agent: which session's gas account pays a transaction's fee and
// whether that spending also counts against the agent's allowance, and the end of every gas
// grant of one agent when its key is revoked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

struct SessionGasAnswer {
  std::string agent;  // empty: no session pays this fee
  bool chargesAllowance = false;
};

// The session's answer for a fee paid by granter on behalf of payer; a session without a gas
// account answers nothing. The status is not looked at.
Result<SessionGasAnswer> SessionGasCharge(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view sessionId, std::string_view granter,
                                          BytesView payer);
// The same for the payer's first indexed session whose gas account is the granter.
Result<SessionGasAnswer> SessionGasChargeByGranter(const Keeper& keeper, const chain::Context& ctx,
                                                   std::string_view granter, BytesView payer);

// How many grants were revoked, with the first error (the count then leaves out the failing
// session). Legacy gas left unspent becomes prepaid fee; stale index entries are dropped.
struct GasRevocation {
  uint64_t count = 0;
  std::optional<Error> error;
};
GasRevocation RevokeSessionGasGrantsForAgent(const Keeper& keeper, const chain::Context& ctx,
                                             std::string_view agent);

}  // namespace korvel::storage
