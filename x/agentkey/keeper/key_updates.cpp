// Key updates (expiry, allowance limits, data grant) and revocation.

#include <string>
#include <vector>

#include "chain/address.h"
#include "chain/errors.h"
#include "math/int_base_text.h"
#include "util/quote.h"
#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/keeper/data_grant.h"
#include "x/agentkey/keeper/grants.h"
#include "x/agentkey/keeper/msg_server.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/records.h"
#include "x/agentkey/types/signer_binding.h"

namespace korvel::agentkey {

namespace {

// Accepts a base prefix, so "0x10" gives 16 and "-1" gives minus one. Only the syntax is checked
// here, not the range; the name tells the caller which field was at fault.
Result<math::Int> limitText(std::string_view name, std::string_view text) {
  auto v = math::parseIntWithBasePrefix(text);
  if (!v) {
    return fail(chain::wrapf(ErrInvalidRequest, "{} is not an integer: {}", name, quote(text)));
  }
  return v;
}

// For an event attribute: "c1" and "c2" become "c1,c2". The separator depends on the text so far,
// so empty entries at the front leave no comma behind.
std::string joined(const google::protobuf::RepeatedPtrField<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

}  // namespace

// Works in stages: checks that only read, then the fee, then the allowance limits, then the key
// record, then the grants that mirror them, and the events last. A refusal in the first stage
// therefore costs the master nothing. The limit texts are parsed only after the fee, and the
// handler itself undoes no earlier write when a later step fails.
Result<v1::MsgUpdateAgentKeyResponse> MsgServer::UpdateAgentKey(
    chain::Context& ctx, const v1::MsgUpdateAgentKey& msg) const {
  auto found = keeper_.GetKey(ctx, msg.agent_address());
  if (!found) return fail(ErrAgentKeyNotFound);
  v1::AgentKey key = std::move(*found);
  if (!SameAccount(key.master(), msg.master())) return fail(ErrInvalidSigner);
  if (key.status() == kStatusRevoked) return fail(chain::wrap(ErrAgentKeyInactive, "revoked"));
  const bool setTotal = !msg.total_limit().empty();
  const bool setDaily = !msg.daily_limit().empty();
  // An expiry of zero means "leave as it is", so an update cannot turn a dated key into one that
  // never expires. Data-grant fields sent without update_data_grant do not count as a change and
  // are ignored.
  if (msg.expires_at_unix() == 0 && !setTotal && !setDaily && !msg.update_data_grant()) {
    return fail(chain::wrap(ErrInvalidRequest, "nothing to update"));
  }
  // The expiry must lie strictly after the block time: at block time 1000, 1000 is refused and
  // 1001 accepted.
  if (msg.expires_at_unix() != 0 && ctx.blockTimeUnix() >= msg.expires_at_unix()) {
    return fail(chain::wrap(ErrInvalidRequest, "expiry must be in the future"));
  }
  if (msg.update_data_grant()) {
    const std::vector<std::string> scope(msg.data_scope().begin(), msg.data_scope().end());
    if (auto r = validateDataGrantUpdate(
            {msg.wrapped_data_key(), msg.wrapped_data_key_nonce(), scope}, key);
        !r) {
      return fail(r.error());
    }
  }
  // These bytes are used to pay the fee. The record keeps its own stored master text, so SetKey
  // writes the same index entry again whatever form the message used.
  auto master = chain::accAddressFromBech32(msg.master());
  if (!master) return fail(ErrInvalidSigner);

  auto fee = serviceFeeAmount(keeper_.GetParams(ctx).service_fees().update());
  if (!fee) return fail(fee.error());
  if (auto r = keeper_.chargeServiceFee(ctx, *master, *fee); !r) return fail(r.error());

  // Read even when no limit changes, because the event and the response report the current limits
  // either way.
  std::optional<v1::Allowance> allowance = GetAllowance(keeper_, ctx, key.address());
  if (setTotal || setDaily) {
    // A limit that was not sent keeps its initial value here; the two flags tell
    // UpdateAllowanceLimits which of the values to apply. Both texts are parsed before that call,
    // so a bad daily limit does not leave a new total behind.
    math::Int total, daily;
    if (setTotal) {
      auto v = limitText("total_limit", msg.total_limit());
      if (!v) return fail(v.error());
      total = *v;
    }
    if (setDaily) {
      auto v = limitText("daily_limit", msg.daily_limit());
      if (!v) return fail(v.error());
      daily = *v;
    }
    auto updated =
        UpdateAllowanceLimits(keeper_, ctx, key.address(), setTotal, setDaily, total, daily);
    if (!updated) return fail(updated.error());
    allowance = std::move(*updated);
  }
  // Rewrites a stored amount through the integer type, so the reported limits are in one plain
  // decimal form. A key without an allowance reports "0" for both.
  auto limitOf = [&](const std::string& text) -> Result<std::string> {
    auto v = readAmount(text);
    if (!v) return fail(chain::wrapf(ErrInvalidRequest, "allowance: {}", v.error().text()));
    return v->toString();
  };
  std::string totalLimit = "0", dailyLimit = "0";
  if (allowance) {
    auto t = limitOf(allowance->total_limit());
    if (!t) return fail(t.error());
    auto d = limitOf(allowance->daily_limit());
    if (!d) return fail(d.error());
    totalLimit = *t;
    dailyLimit = *d;
  }

  if (msg.expires_at_unix() != 0) {
    key.set_expires_at_unix(msg.expires_at_unix());
    // Only the expired status is lifted. A revoked key was turned away above, so a new expiry
    // cannot bring it back.
    if (key.status() == kStatusExpired) key.set_status(std::string(kStatusActive));
  }
  if (msg.update_data_grant()) {
    key.set_wrapped_data_key(msg.wrapped_data_key());
    key.set_wrapped_data_key_nonce(msg.wrapped_data_key_nonce());
    key.set_wrapped_data_key_algorithm(msg.wrapped_data_key_algorithm());
    *key.mutable_data_scope() = msg.data_scope();
  }
  if (auto r = keeper_.SetKey(ctx, key); !r) return fail(r.error());
  // The fee allowance follows the total limit alone, so a change to the daily limit leaves it
  // untouched.
  if (setTotal) {
    if (auto r = syncFeeGrantLimit(keeper_, ctx, key); !r) return fail(r.error());
  }
  if (msg.expires_at_unix() != 0) {
    // The key already holds the new expiry at this point; called before that change, the sync
    // would stamp the old time on the grants again.
    if (auto r = syncGrantExpiry(keeper_, ctx, key); !r) return fail(r.error());
  }
  ctx.events().emit("korvel.agentkey.update",
                    {{"key_id", key.address()},
                     {"master", key.master()},
                     {"expires_at_unix", std::to_string(key.expires_at_unix())},
                     {"total_limit", totalLimit},
                     {"daily_limit", dailyLimit}});
  if (msg.update_data_grant()) {
    ctx.events().emit("korvel.agentkey.data_grant", {{"key_id", key.address()},
                                                     {"master", key.master()},
                                                     {"data_scope", joined(msg.data_scope())}});
  }
  v1::MsgUpdateAgentKeyResponse resp;
  resp.set_agent_address(key.address());
  resp.set_expires_at_unix(key.expires_at_unix());
  resp.set_total_limit(totalLimit);
  resp.set_daily_limit(dailyLimit);
  return resp;
}

// Reaches the same end state on every successful call. The first one charges the fee, saves the
// revoked status, sweeps the agent's access and emits the event; later ones only repeat the sweep.
Result<v1::MsgRevokeAgentKeyResponse> MsgServer::RevokeAgentKey(
    chain::Context& ctx, const v1::MsgRevokeAgentKey& msg) const {
  auto found = keeper_.GetKey(ctx, msg.agent_address());
  if (!found) return fail(ErrAgentKeyNotFound);
  v1::AgentKey key = std::move(*found);
  if (!SameAccount(key.master(), msg.master())) return fail(ErrInvalidSigner);
  auto master = chain::accAddressFromBech32(msg.master());
  if (!master) return fail(chain::wrap(ErrInvalidRequest, "invalid master address"));

  v1::MsgRevokeAgentKeyResponse resp;
  resp.set_agent_address(key.address());
  resp.set_status(std::string(kStatusRevoked));
  // Grants may have been added since the first revocation, so the sweep runs again. Returning here
  // keeps the repeat free of a second fee and a second event.
  if (key.status() == kStatusRevoked) {
    if (auto r = revokeAgentAccess(keeper_, ctx, *master, key); !r) return fail(r.error());
    return resp;
  }
  auto fee = serviceFeeAmount(keeper_.GetParams(ctx).service_fees().revoke());
  if (!fee) return fail(fee.error());
  if (auto r = keeper_.chargeServiceFee(ctx, *master, *fee); !r) return fail(r.error());
  // Set and saved before the sweep, so revokeAgentAccess receives a key already marked revoked.
  key.set_status(std::string(kStatusRevoked));
  if (auto r = keeper_.SetKey(ctx, key); !r) return fail(r.error());
  if (auto r = revokeAgentAccess(keeper_, ctx, *master, key); !r) return fail(r.error());
  ctx.events().emit("korvel.agentkey.revoke", {{"key_id", key.address()}, {"master", key.master()}});
  return resp;
}

}  // namespace korvel::agentkey
