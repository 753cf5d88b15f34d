/*
 * Stores token policies under a key made of agent address and token, and decides whether an
 * agent's transfer may go ahead. A transfer enters through SpendTokenMsg, which normalizes its
 * token and amount, passes the gate on the native allowance, and in whitelist mode is then checked
 * against the token's policy and added to its usage. Listing and counting share one prefix scan
 * per agent, and a master's total is the sum over its keys. The spend checks may write before a
 * later one fails, so callers should run them on a branch they can drop.
 */
#include "x/agentkey/keeper/token_policies.h"

#include <vector>

#include "chain/codec.h"
#include "chain/errors.h"
#include "chain/store.h"
#include "korvel/agentkey/v1/tx.pb.h"
#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/keeper/keys.h"
#include "x/agentkey/keeper/ledger_math.h"
#include "x/agentkey/keeper/record_io.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/records.h"
#include "x/agentkey/types/token_text.h"

namespace korvel::agentkey {

std::optional<v1::TokenPolicy> GetTokenPolicy(const Keeper& keeper, const chain::Context& ctx,
                                              std::string_view agentAddress,
                                              std::string_view token) {
  return decodedRecord<v1::TokenPolicy>(
      keeper.store(ctx).get(TokenPolicyStoreKey(agentAddress, token)));
}

// Writes under the token text exactly as the policy holds it, so the caller must have normalized
// it; otherwise lookups with the normal form miss the entry.
Result<void> SetTokenPolicy(const Keeper& keeper, const chain::Context& ctx,
                            const v1::TokenPolicy& policy) {
  auto bytes = encodedRecord(policy);
  if (!bytes) return fail(bytes.error());
  keeper.store(ctx).set(TokenPolicyStoreKey(policy.agent_address(), policy.token()), *bytes);
  return {};
}

void IterateTokenPolicies(const Keeper& keeper, const chain::Context& ctx,
                          std::string_view agentAddress,
                          const std::function<bool(const v1::TokenPolicy&)>& fn) {
  for (auto it = chain::prefixIterator(keeper.store(ctx), TokenPolicyScanPrefix(agentAddress));
       it->valid(); it->next()) {
    v1::TokenPolicy policy;
    if (!chain::unmarshal(it->value(), policy)) continue;
    if (fn(policy)) return;
  }
}

uint64_t CountTokenPolicies(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view agentAddress) {
  uint64_t n = 0;
  // Returning false keeps the scan going to the end. Undecodable entries are skipped by the scan
  // and so do not count towards the caps.
  IterateTokenPolicies(keeper, ctx, agentAddress, [&](const v1::TokenPolicy&) {
    ++n;
    return false;
  });
  return n;
}

uint64_t CountTokenEntriesForMaster(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view master) {
  uint64_t n = 0;
  keeper.IterateKeysByMaster(ctx, master, [&](const v1::AgentKey& key) {
    n += CountTokenPolicies(keeper, ctx, key.address());
    return false;
  });
  return n;
}

uint64_t DeleteTokenPolicies(const Keeper& keeper, const chain::Context& ctx,
                             std::string_view agentAddress) {
  // Keys are collected first and removed after the iterator is gone, so the store does not change
  // under an open scan. Values are not decoded, so unreadable entries are deleted and counted too.
  std::vector<Bytes> keys;
  for (auto it = chain::prefixIterator(keeper.store(ctx), TokenPolicyScanPrefix(agentAddress));
       it->valid(); it->next()) {
    keys.emplace_back(it->key().begin(), it->key().end());
  }
  for (const Bytes& k : keys) keeper.store(ctx).remove(k);
  return keys.size();
}

namespace {

// Steps on the native allowance: it must exist, not be frozen or used up, and have room today.
Result<void> gateOnAllowance(const Keeper& keeper, const chain::Context& ctx,
                             const v1::AgentKey& key) {
  auto a = GetAllowance(keeper, ctx, key.address());
  if (!a) return fail(ErrAllowanceNotFound);
  auto total = readAmount(a->total_limit());
  auto totalUsed = readAmount(a->total_used());
  auto daily = readAmount(a->daily_limit());
  if (!total || !totalUsed || !daily) {
    return fail(chain::wrap(ErrLimitExceeded, "allowance ledger is unreadable"));
  }
  // Zero needs its own check for its own message: with 0 used of 0, the exhausted check below
  // would also refuse it.
  if (total->isZero()) {
    return fail(chain::wrap(ErrAgentKeyInactive, "allowance is frozen (total limit 0)"));
  }
  // A negative total means unlimited and has to be excluded, since any usage from 0 up is >= -1.
  // The transfer's amount plays no part: with a total of 10, usage of 9 passes and 10 is refused.
  if (!total->isNegative() && *totalUsed >= *total) {
    return fail(chain::wrap(ErrAgentKeyInactive, "allowance exhausted (total limit reached)"));
  }
  const int64_t now = ctx.blockTimeUnix();
  // The restarted window is saved at once, before the daily check. With a daily limit of 0 the
  // write is followed by a refusal, and it stays in ctx unless the caller discards it.
  if (windowStale(a->day_reset_at(), now)) {
    a->set_daily_used("0");
    a->set_day_reset_at(nextUTCMidnight(now));
    if (auto r = SetAllowance(keeper, ctx, *a); !r) return fail(r.error());
  }
  // Read only now, after a possible reset, so that a full count from an earlier day is seen as 0.
  auto dailyUsed = readAmount(a->daily_used());
  if (!dailyUsed) return fail(chain::wrap(ErrLimitExceeded, "allowance ledger is unreadable"));
  if (!daily->isNegative() && *dailyUsed >= *daily) {
    return fail(
        chain::wrap(ErrAgentKeyInactive, "daily allowance exhausted (daily limit reached)"));
  }
  return {};
}

}  // namespace

Result<void> SpendTokenForAuthz(const Keeper& keeper, const chain::Context& ctx,
                                const v1::AgentKey& key, std::string_view token,
                                const math::Int& amount) {
  if (auto r = gateOnAllowance(keeper, ctx, key); !r) return r;
  // In this mode no policy is needed, and an existing one is neither checked nor charged; the
  // allowance gate above still applies.
  if (key.token_mode() == v1::TOKEN_MODE_ALL) return {};

  auto policy = GetTokenPolicy(keeper, ctx, key.address(), token);
  if (!policy) return fail(chain::wrapf(ErrTokenNotWhitelisted, "{} is not whitelisted", token));
  const int64_t now = ctx.blockTimeUnix();
  // Unlike the allowance reset, this one changes only the local copy. It reaches the store
  // together with the new usage, and a refused transfer leaves the old record as it was.
  if (windowStale(policy->day_reset_at(), now)) {
    policy->set_daily_used("0");
    policy->set_day_reset_at(nextUTCMidnight(now));
  }
  auto perAction = readAmount(policy->per_action_limit());
  auto daily = readAmount(policy->daily_limit());
  auto used = readAmount(policy->daily_used());
  if (!perAction || !daily || !used) {
    return fail(chain::wrap(ErrTokenLimitExceeded, "token policy is unreadable"));
  }
  // Passing zero as prior usage turns the running-total check into a check of this amount alone.
  if (limitExceeded(math::Int(), amount, *perAction)) {
    return fail(chain::wrap(ErrTokenLimitExceeded, "per-action limit exceeded"));
  }
  if (limitExceeded(*used, amount, *daily)) {
    return fail(chain::wrap(ErrTokenLimitExceeded, "daily limit exceeded"));
  }
  // Saved only after both limits hold. With limits 100 and 150, transfers of 100 and 50 bring
  // usage to 150, and a further 1 is refused.
  policy->set_daily_used((*used + amount).toString());
  return SetTokenPolicy(keeper, ctx, *policy);
}

Result<void> SpendTokenMsg(const Keeper& keeper, const chain::Context& ctx,
                           const v1::AgentKey& key, const google::protobuf::Message& msg) {
  // The cast gives null for another message type, which is reported as an error rather than let
  // through unchecked.
  const auto* transfer = dynamic_cast<const v1::MsgTransferToken*>(&msg);
  if (transfer == nullptr) return fail(chain::wrap(ErrInvalidRequest, "not a token transfer"));
  auto token = NormalizeTokenAddress(transfer->token());
  if (!token) return fail(token.error());
  auto amount = ParseTokenAmount(transfer->amount());
  if (!amount) return fail(amount.error());
  return SpendTokenForAuthz(keeper, ctx, key, *token, *amount);
}

}  // namespace korvel::agentkey
