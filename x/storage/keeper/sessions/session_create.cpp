/*
 * Opens a session by checking the request, locking fee plus gas in "storage" with one transfer,
 * filling the record and, for an agent with a gas budget, moving the gas part on to an account of
 * its own. The repeat lookup sits between the checks of the arguments' form and those that depend
 * on time, the agent key or funds, so a retry is answered without being charged again. The record
 * is written last, once sponsoring has filled in its gas account. Nothing is rolled back here when
 * a step after the transfer fails; that is left to the caller's context.
 */
#include "x/storage/keeper/sessions/session_create.h"

#include <string>

#include "chain/address.h"
#include "chain/errors.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "x/storage/keeper/sessions/session_gas.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/fees.h"

namespace korvel::storage {

bool clientRefValid(std::string_view ref) {
  if (ref.empty()) return true;
  if (ref.size() > kMaxClientRefLength) return false;
  for (char c : ref) {
    // Spelled out as ASCII ranges, so the result does not depend on a locale and bytes of
    // multi-byte UTF-8 characters are refused.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

Error invalid(std::string detail) { return chain::wrap(ErrInvalidRequest, detail); }

// The stored session of the same request, when client_ref names one with equal parameters.
struct RepeatTest {
  // Set for a matching repeat. When this is empty and conflict is false, the request is new.
  std::optional<v1::UploadSession> repeated;
  // True when the user already used this client_ref with other parameters; repeated is then empty.
  bool conflict = false;
};

// Looks the reference up per user, so two users can use the same client_ref. Expects both budgets
// to be present, which the caller has checked by then.
RepeatTest repeatedRequest(const Keeper& keeper, const chain::Context& ctx,
                           const std::string& user, const std::string& agent,
                           const Amount& feeBudget, const Amount& gasBudget, int64_t expiresUnix,
                           uint32_t plannedIntents, std::string_view clientRef) {
  if (clientRef.empty()) return {};
  auto found = uploadSessionByClientRef(keeper, ctx, user, clientRef);
  if (!found) return {};
  // The budgets are compared with the copies kept for this purpose, not with fee_remaining, which
  // closing sets to "0". Status is not compared, so a match is answered in whatever state it is
  // stored.
  const bool same = found->agent() == agent && found->planned_intents() == plannedIntents &&
                    found->expires_unix() == expiresUnix &&
                    amountOf(found->client_ref_fee_budget()).value() == feeBudget.value() &&
                    amountOf(found->client_ref_gas_budget()).value() == gasBudget.value();
  if (!same) return {.repeated = std::nullopt, .conflict = true};
  return {.repeated = std::move(found)};
}

// Checks 11 to 17: the agent is a registered, active, unexpired key of this user.
Result<void> checkAgentKey(const Keeper& keeper, const chain::Context& ctx,
                           const std::string& agent, BytesView user, int64_t now) {
  if (auto parsed = chain::accAddressFromBech32(agent); !parsed) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid agent: {}", parsed.error().text()));
  }
  // Without a key lookup the agent cannot be verified, so the request is refused instead of
  // skipping the check.
  if (keeper.agentKeys() == nullptr) {
    return fail(invalid("agent key lookup is not configured: cannot verify the session agent"));
  }
  auto key = keeper.agentKeys()->GetKey(ctx, agent);
  if (!key) return fail(chain::wrapf(ErrInvalidRequest, "agent key {} is not registered", agent));
  auto master = chain::accAddressFromBech32(key->master());
  if (!master) {
    return fail(chain::wrapf(ErrInvalidRequest, "agent key {} has an invalid master: {}", agent,
                             master.error().text()));
  }
  // Compares decoded address bytes, so the way the master's bech32 text is spelled does not
  // matter.
  if (*master != Bytes(user.begin(), user.end())) {
    return fail(chain::wrapf(ErrInvalidRequest, "agent key {} belongs to another master", agent));
  }
  if (key->status() != "active") {
    return fail(chain::wrapf(ErrInvalidRequest, "agent key {} is {}", agent, key->status()));
  }
  // Zero or less means the key has no expiry. The last second still counts as valid: at now =
  // 1000, a key expiring at 1000 passes and one expiring at 999 fails.
  if (key->expires_at_unix() > 0 && key->expires_at_unix() < now) {
    return fail(chain::wrapf(ErrInvalidRequest, "agent key {} expired at {}", agent,
                             key->expires_at_unix()));
  }
  return {};
}

// Moves the gas budget from "storage" to the session's own gas account and lets the agent
// spend it until a day after the session expires.
Result<void> sponsorGas(const Keeper& keeper, const chain::Context& ctx,
                        v1::UploadSession& session, const math::Int& gas) {
  // Tested before the coins move, since the gas account is of use to the agent only through a
  // grant.
  if (keeper.feeGrant() == nullptr) return fail(invalid("fee grant keeper is not configured"));
  auto agent = chain::accAddressFromBech32(session.agent());
  if (!agent) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid agent: {}", agent.error().text()));
  }
  // Derived from the session id, so the id must be set before this function is called. The address
  // is written into the caller's session, which has to be stored afterwards for closing to find
  // the account.
  const Bytes gasAccount = sessionGasAccountFor(session.session_id());
  session.set_gas_account(chain::accAddressToBech32(gasAccount));
  // Spends coins that the caller has just locked in "storage", so the user's payment must come
  // first.
  if (auto r = keeper.Bank().SendCoins(ctx, keeper.accounts().GetModuleAddress(kStorageModuleAccount),
                                       gasAccount, keeper.escrowCoinsInt(gas));
      !r) {
    return fail(chain::wrapf(ErrInsufficientFunds, "escrow session gas: {}", r.error().text()));
  }
  cosmos::feegrant::v1beta1::BasicAllowance allowance;
  auto* limit = allowance.add_spend_limit();
  limit->set_denom(keeper.FeeDenom());
  limit->set_amount(gas.toString());
  // A session expiring at 1,000,000 gets an allowance lasting until 1,086,400.
  allowance.mutable_expiration()->set_seconds(session.expires_unix() +
                                              kSessionAllowanceGraceSeconds);
  // The gas account is the granter and the agent the grantee, so the agent's fees come out of this
  // session's budget, up to the spend limit.
  if (auto r = keeper.feeGrant()->GrantAllowance(ctx, gasAccount, *agent, allowance); !r) {
    return fail(chain::wrapf(ErrInvalidRequest, "grant session gas: {}", r.error().text()));
  }
  return {};
}

// Reports no error of its own: text that does not decode surfaces later as the budget error of
// CreateUploadSessionWithRef, after the user, client_ref and agent checks.
Amount budgetOf(std::string_view text) {
  auto amount = decodeAmount(text);
  return amount ? *amount : Amount::absent();
}

}  // namespace

Result<v1::UploadSession> CreateUploadSessionWithRef(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     std::string_view userText,
                                                     std::string_view agentText,
                                                     const Amount& feeBudget,
                                                     const Amount& gasBudget, int64_t expiresUnix,
                                                     uint32_t plannedIntents,
                                                     std::string_view clientRef) {
  const int64_t now = ctx.blockTimeUnix();
  auto userBytes = chain::accAddressFromBech32(userText);
  if (!userBytes) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid user: {}", userBytes.error().text()));
  }
  // The canonical text is what gets stored and looked up, so differently spelled forms of one
  // address lead to the same user. CloseUploadSession later compares against this text.
  const std::string user = chain::accAddressToBech32(*userBytes);
  if (!clientRefValid(clientRef)) {
    return fail(chain::wrapf(ErrInvalidRequest, "client_ref must be 1..{} chars from [A-Za-z0-9._:-]",
                             kMaxClientRefLength));
  }
  const std::string agent = canonicalBech32OrEmpty(agentText);
  // The helper gives an empty string both for no agent and for a bad one; the original text tells
  // them apart. No agent is allowed.
  if (!agentText.empty() && agent.empty()) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid agent: {}", agentText));
  }
  if (feeBudget.isAbsent() || !feeBudget.value().isPositive()) {
    return fail(invalid("fee budget must be positive"));
  }
  if (plannedIntents < 1 || plannedIntents > kMaxPlannedIntents) {
    return fail(chain::wrapf(ErrInvalidRequest, "planned intents {} out of range [1, {}]",
                             plannedIntents, kMaxPlannedIntents));
  }
  if (gasBudget.isAbsent() || gasBudget.value().isNegative()) {
    return fail(invalid("gas budget must be zero or positive"));
  }
  // Comes before the expiry checks, so a retry sent after the session's expiry can still get its
  // stored answer. It also comes before the key check and the transfer, so a repeat neither needs
  // a valid key nor pays.
  RepeatTest repeat = repeatedRequest(keeper, ctx, user, agent, feeBudget, gasBudget, expiresUnix,
                                      plannedIntents, clientRef);
  if (repeat.conflict) return fail(invalid("client_ref already used with different parameters"));
  if (repeat.repeated) return std::move(*repeat.repeated);
  // Both ends of the range: at now = 1,000,000 an expiry from 1,000,001 to 3,592,000 is accepted.
  if (expiresUnix <= now) return fail(invalid("session expiry is not in the future"));
  if (expiresUnix > now + kMaxSessionLifetimeSeconds) {
    return fail(invalid("session expiry is more than 30 days away"));
  }
  const math::Int fee = feeBudget.value();
  const math::Int gas = gasBudget.value();
  if (agent.empty() && !gas.isZero()) return fail(invalid("a gas budget needs an agent to sponsor"));
  if (!agent.empty()) {
    if (auto r = checkAgentKey(keeper, ctx, agent, *userBytes, now); !r) return fail(r.error());
  }
  // Read before the transfer, so a failure here leaves the user's coins where they are.
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());

  // With a fee of 100 and gas of 40 the user pays 140 once; sponsorGas then moves 40 on, and 100
  // stays in "storage" as fee_remaining.
  const math::Int total = fee + gas;
  if (auto r = keeper.Bank().SendCoinsFromAccountToModule(ctx, *userBytes, kStorageModuleAccount,
                                                          keeper.escrowCoinsInt(total));
      !r) {
    return fail(chain::wrap(ErrInsufficientFunds, r.error().text()));
  }
  v1::UploadSession session;
  // The id is taken after the payment has succeeded, and before sponsorGas, which derives the gas
  // account from it.
  session.set_session_id(NextUploadSessionID(keeper, ctx));
  session.set_user(user);
  session.set_agent(agent);
  session.set_status(std::string(kSessionActive));
  session.set_total_locked(total.toString());
  session.set_fee_remaining(fee.toString());
  session.set_gas_budget(gas.toString());
  *session.mutable_fee_snapshot() = SessionSnapshot(*params);
  session.set_expires_unix(expiresUnix);
  session.set_created_at_unix(now);
  session.set_planned_intents(plannedIntents);
  session.set_client_ref(std::string(clientRef));
  // These two copies stay as requested while the session is used, so repeatedRequest can still
  // recognise the request.
  session.set_client_ref_fee_budget(fee.toString());
  session.set_client_ref_gas_budget(gas.toString());
  // An agent with a zero gas budget is valid: it gets no grant, and gas_account stays empty.
  if (!agent.empty() && gas.isPositive()) {
    if (auto r = sponsorGas(keeper, ctx, session, gas); !r) return fail(r.error());
  }
  if (auto r = SetUploadSession(keeper, ctx, session); !r) return fail(r.error());
  ctx.events().emit("korvel.storage.upload_session_created",
                    {{"session_id", session.session_id()},
                     {"user", session.user()},
                     {"agent", session.agent()},
                     {"gas_account", session.gas_account()},
                     {"fee_budget", fee.toString()},
                     {"gas_budget", gas.toString()}});
  return session;
}

// The empty client_ref turns repeat detection off, so two equal calls open and charge two
// sessions.
Result<v1::UploadSession> CreateUploadSession(const Keeper& keeper, const chain::Context& ctx,
                                              std::string_view user, std::string_view agent,
                                              const Amount& feeBudget, const Amount& gasBudget,
                                              int64_t expiresUnix, uint32_t plannedIntents) {
  return CreateUploadSessionWithRef(keeper, ctx, user, agent, feeBudget, gasBudget, expiresUnix,
                                    plannedIntents, "");
}

Result<v1::MsgCreateUploadSessionResponse> CreateUploadSession(
    const Keeper& keeper, const chain::Context& ctx, const v1::MsgCreateUploadSession& msg) {
  if (auto user = chain::accAddressFromBech32(msg.user()); !user) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid user: {}", user.error().text()));
  }
  auto session = CreateUploadSessionWithRef(
      keeper, ctx, msg.user(), msg.agent(), budgetOf(msg.fee_budget()), budgetOf(msg.gas_budget()),
      msg.expires_unix(), msg.planned_intents(), msg.client_ref());
  if (!session) return fail(session.error());
  v1::MsgCreateUploadSessionResponse out;
  out.set_session_id(session->session_id());
  out.set_status(session->status());
  return out;
}

}  // namespace korvel::storage
