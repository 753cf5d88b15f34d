// The token-policy, token-mode and token-transfer messages.

#include <string>

#include "chain/address.h"
#include "chain/errors.h"
#include "crypto/eth_address.h"
#include "util/hex.h"
#include "x/agentkey/keeper/keys.h"
#include "x/agentkey/keeper/ledger_math.h"
#include "x/agentkey/keeper/msg_server.h"
#include "x/agentkey/keeper/mutable_key.h"
#include "x/agentkey/keeper/token_policies.h"
#include "x/agentkey/keeper/token_transfer.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/records.h"
#include "x/agentkey/types/token_text.h"

namespace korvel::agentkey {

namespace {

// Reads one limit as text and puts the field name in front of a parse error, so the sender can
// tell which of the two limits was malformed. validLimit then separates -1, which means unlimited,
// from other negative numbers: "-1" and "0" pass, "-2" is refused.
Result<math::Int> policyLimit(std::string_view name, std::string_view text) {
  auto v = readAmount(text);
  if (!v) return fail(chain::wrapf(ErrInvalidRequest, "{}: {}", name, v.error().text()));
  if (!validLimit(*v)) {
    return fail(chain::wrap(ErrInvalidRequest, "-1 is the only negative limit (unlimited)"));
  }
  return v;
}

}  // namespace

// Creates or replaces the policy of one key and token. The request is checked first, then the
// caps, then the fee is charged, and the record is built from scratch; from an existing policy
// only today's usage and its reset time are carried over. The token is normalized before the
// lookup, because the store key is built from its text and two spellings would otherwise give two
// entries.
Result<v1::MsgSetTokenPolicyResponse> MsgServer::SetTokenPolicy(
    chain::Context& ctx, const v1::MsgSetTokenPolicy& msg) const {
  auto mk = mutableKey(keeper_, ctx, msg.master(), msg.agent_address());
  if (!mk) return fail(mk.error());
  const v1::AgentKey& key = mk->key;
  auto token = NormalizeTokenAddress(msg.token());
  if (!token) return fail(token.error());
  if (msg.per_action_limit().empty() || msg.daily_limit().empty()) {
    return fail(
        chain::wrap(ErrInvalidRequest, "per_action_limit and daily_limit are required"));
  }
  auto perAction = policyLimit("per_action_limit", msg.per_action_limit());
  if (!perAction) return fail(perAction.error());
  auto daily = policyLimit("daily_limit", msg.daily_limit());
  if (!daily) return fail(daily.error());

  const v1::Params params = keeper_.GetParams(ctx);
  auto existing = GetTokenPolicy(keeper_, ctx, key.address(), *token);
  // The caps apply to a new entry only, since a replacement adds none. The comparison is >=
  // because the new entry is not yet counted: with a cap of 1 and one entry stored, 1 >= 1 refuses
  // the second.
  if (!existing) {
    if (CountTokenPolicies(keeper_, ctx, key.address()) >= params.max_tokens_per_key()) {
      return fail(chain::wrapf(ErrInvalidRequest, "at most {} tokens per key",
                               params.max_tokens_per_key()));
    }
    if (CountTokenEntriesForMaster(keeper_, ctx, key.master()) >=
        params.max_token_entries_per_master()) {
      return fail(chain::wrapf(ErrInvalidRequest, "at most {} token entries per account",
                               params.max_token_entries_per_master()));
    }
  }
  auto fee = serviceFeeAmount(params.service_fees().update());
  if (!fee) return fail(fee.error());
  if (auto r = keeper_.chargeServiceFee(ctx, mk->master, *fee); !r) return fail(r.error());

  const int64_t now = ctx.blockTimeUnix();
  v1::TokenPolicy policy;
  policy.set_agent_address(key.address());
  policy.set_token(*token);
  policy.set_per_action_limit(perAction->toString());
  policy.set_daily_limit(daily->toString());
  policy.set_daily_used("0");
  policy.set_day_reset_at(nextUTCMidnight(now));
  if (existing) {
    // The stored usage has to be readable even when its window is over, because it is parsed
    // before the window is looked at.
    auto used = readAmount(existing->daily_used());
    if (!used) return fail(chain::wrapf(ErrInvalidRequest, "daily_used: {}", used.error().text()));
    // While the window is open, usage and reset time carry over together, so rewriting a policy
    // cannot hand the agent a fresh daily budget. Once it is stale, the "0" and next midnight set
    // above stand.
    if (!windowStale(existing->day_reset_at(), now)) {
      policy.set_daily_used(used->toString());
      policy.set_day_reset_at(existing->day_reset_at());
      // Only a positive limit is compared with usage. With 80 used today, 50 is refused, while 0
      // and -1 are accepted and the 80 is kept.
      if (daily->isPositive() && *daily < *used) {
        return fail(chain::wrap(ErrTokenLimitExceeded, "daily_limit below used_today"));
      }
    }
  }
  // The namespace is spelled out because the plain name would find this member function and hide
  // the free function that writes the record.
  if (auto r = agentkey::SetTokenPolicy(keeper_, ctx, policy); !r) return fail(r.error());
  ctx.events().emit("korvel.agentkey.token_policy",
                    {{"agent_address", key.address()},
                     {"master", key.master()},
                     {"token", *token},
                     {"per_action_limit", perAction->toString()},
                     {"daily_limit", daily->toString()}});
  v1::MsgSetTokenPolicyResponse resp;
  *resp.mutable_policy() = policy;
  return resp;
}

Result<v1::MsgRemoveTokenPolicyResponse> MsgServer::RemoveTokenPolicy(
    chain::Context& ctx, const v1::MsgRemoveTokenPolicy& msg) const {
  auto mk = mutableKey(keeper_, ctx, msg.master(), msg.agent_address());
  if (!mk) return fail(mk.error());
  auto token = NormalizeTokenAddress(msg.token());
  if (!token) return fail(token.error());
  const v1::AgentKey& key = mk->key;
  // Removing a policy that does not exist succeeds at once, with no fee and no event, so repeating
  // a removal costs nothing.
  if (!GetTokenPolicy(keeper_, ctx, key.address(), *token)) return v1::MsgRemoveTokenPolicyResponse{};
  auto fee = serviceFeeAmount(keeper_.GetParams(ctx).service_fees().update());
  if (!fee) return fail(fee.error());
  if (auto r = keeper_.chargeServiceFee(ctx, mk->master, *fee); !r) return fail(r.error());
  keeper_.store(ctx).remove(TokenPolicyStoreKey(key.address(), *token));
  ctx.events().emit("korvel.agentkey.token_policy_removed",
                    {{"agent_address", key.address()}, {"master", key.master()}, {"token", *token}});
  return v1::MsgRemoveTokenPolicyResponse{};
}

Result<v1::MsgSetTokenModeResponse> MsgServer::SetTokenMode(
    chain::Context& ctx, const v1::MsgSetTokenMode& msg) const {
  auto mk = mutableKey(keeper_, ctx, msg.master(), msg.agent_address());
  if (!mk) return fail(mk.error());
  // The unsigned cast lets one comparison catch both ends: a mode of 2 is too large, and a
  // negative one such as -1 wraps to 4294967295. The check comes before the fee and before the
  // value reaches the key record.
  const auto mode = static_cast<uint32_t>(msg.mode());
  if (mode > 1) {
    return fail(chain::wrapf(ErrInvalidRequest, "unknown token mode {}", static_cast<int>(msg.mode())));
  }
  auto fee = serviceFeeAmount(keeper_.GetParams(ctx).service_fees().update());
  if (!fee) return fail(fee.error());
  if (auto r = keeper_.chargeServiceFee(ctx, mk->master, *fee); !r) return fail(r.error());
  // The whole key record is copied, changed in one field and written back. There is no comparison
  // with the current mode, so setting the same mode again is charged and reported like a change.
  v1::AgentKey key = mk->key;
  key.set_token_mode(msg.mode());
  if (auto r = keeper_.SetKey(ctx, key); !r) return fail(r.error());
  ctx.events().emit("korvel.agentkey.token_mode",
                    {{"agent_address", key.address()},
                     {"master", key.master()},
                     {"mode", v1::TokenMode_Name(msg.mode())}});
  v1::MsgSetTokenModeResponse resp;
  resp.set_mode(msg.mode());
  return resp;
}

// Moves tokens of the from account itself. Allowance and token policies are not consulted here;
// they are applied by SpendTokenMsg, which reads the same message for an agent's key.
Result<v1::MsgTransferTokenResponse> MsgServer::TransferToken(
    chain::Context& ctx, const v1::MsgTransferToken& msg) const {
  auto from = chain::accAddressFromBech32(msg.from());
  if (!from) return fail(chain::wrap(ErrInvalidRequest, "invalid from address"));
  // The copy below fills a fixed-size EVM address and does not check bounds, so the length has to
  // be settled here.
  if (from->size() != 20) {
    return fail(chain::wrapf(ErrInvalidRequest, "from address must be {} bytes", 20));
  }
  auto token = NormalizeTokenAddress(msg.token());
  if (!token) return fail(token.error());
  auto to = ParseRecipient(msg.to());
  if (!to) return fail(to.error());
  auto amount = ParseTokenAmount(msg.amount());
  if (!amount) return fail(amount.error());

  chain::EvmAddress fromAddress{};
  std::copy(from->begin(), from->end(), fromAddress.begin());
  // Dereferenced without a check: this relies on NormalizeTokenAddress returning only text that
  // parses as an address.
  const chain::EvmAddress tokenAddress = *parseEthAddress(*token);
  if (auto r = ExecuteTokenTransfer(keeper_, ctx, fromAddress, tokenAddress, *to, *amount); !r) {
    return fail(r.error());
  }
  // Emitted after the contract call has succeeded. The recipient is written from its parsed bytes,
  // so a bech32 and a 0x spelling of the same account give the same event value.
  ctx.events().emit("korvel.agentkey.token_transfer", {{"from", msg.from()},
                                                        {"token", *token},
                                                        {"to", "0x" + hexEncode(*to)},
                                                        {"amount", amount->toString()}});
  return v1::MsgTransferTokenResponse{};
}

}  // namespace korvel::agentkey
