/*
 * Tells which session pays an agent's transaction fee, and ends an agent's gas grants in one
 * sweep. Both the lookup by granter and the sweep start from an index keyed by agent text and
 * session id, then load the session record, which decides. The sweep repairs the index as it goes,
 * while the lookups write nothing.
 */
#include "x/storage/keeper/sessions/session_gas_agents.h"

#include <vector>

#include "chain/address.h"
#include "chain/errors.h"
#include "chain/store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/core/text_fold.h"
#include "x/storage/keeper/sessions/session_agent_auth.h"
#include "x/storage/keeper/sessions/session_gas.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

// The zero byte ends the agent's text, so a scan for one agent cannot match the keys of another
// whose text merely begins the same way.
Bytes agentPrefix(std::string_view agent) {
  Bytes prefix{kAgentSessionPrefix};
  prefix.insert(prefix.end(), agent.begin(), agent.end());
  prefix.push_back(0x00);
  return prefix;
}

std::vector<std::string> indexedSessionIds(const Keeper& keeper, const chain::Context& ctx,
                                           std::string_view agent) {
  const Bytes prefix = agentPrefix(agent);
  std::vector<std::string> ids;
  // The ids are gathered in full first, so a caller can remove index entries in its loop without
  // an iterator open over them.
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    BytesView key = it->key();
    ids.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
  }
  return ids;
}

// An expired session still counts, because its agent keeps the grant. Another status, another
// agent or an empty budget makes the index entry stale.
bool holdsGrant(const v1::UploadSession& s, std::string_view agent) {
  return !s.agent().empty() && equalFold(s.agent(), agent) &&
         amountOf(s.gas_budget()).value().isPositive() &&
         (s.status() == kSessionActive || s.status() == kSessionExpired);
}

// Legacy gas has no account of its own: what the agent did not spend goes back as fee.
Result<void> revokeOne(const Keeper& keeper, const chain::Context& ctx, v1::UploadSession session) {
  if (!session.gas_account().empty()) return revokeSessionGasGrant(keeper, ctx, session);
  // Must be read before the revocation, since what is left of legacy gas depends on the allowance.
  // With 10 of fee and 300 left of a 500 budget, the fee becomes 310.
  const math::Int remaining = sessionGasRemaining(keeper, ctx, session);
  if (auto r = revokeSessionGasGrant(keeper, ctx, session); !r) return r;
  if (!remaining.isPositive()) return {};
  session.set_fee_remaining((amountOf(session.fee_remaining()).value() + remaining).toString());
  // The gas now sits in the fee; a zero budget keeps it from being counted twice.
  session.set_gas_budget("0");
  return SetUploadSession(keeper, ctx, session);
}

}  // namespace

Result<SessionGasAnswer> SessionGasCharge(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view sessionId, std::string_view granter,
                                          BytesView payer) {
  auto session = GetUploadSession(keeper, ctx, sessionId);
  if (!session || session->gas_account().empty()) return SessionGasAnswer{};
  if (granter != session->gas_account()) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "upload session {} gas escrow does not match the fee granter",
                             sessionId));
  }
  auto agent = chain::accAddressFromBech32(session->agent());
  // Compares decoded bytes, so the spelling of the stored agent text does not matter.
  if (!agent || *agent != Bytes(payer.begin(), payer.end())) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "upload session {} names another agent key", sessionId));
  }
  auto charges = UploadSessionChargesAllowance(keeper, ctx, sessionId);
  if (!charges) return fail(charges.error());
  return SessionGasAnswer{session->agent(), *charges};
}

Result<SessionGasAnswer> SessionGasChargeByGranter(const Keeper& keeper, const chain::Context& ctx,
                                                   std::string_view granter, BytesView payer) {
  const std::string payerText = payer.empty() ? std::string() : chain::accAddressToBech32(payer);
  if (payerText.empty() || granter.empty()) return SessionGasAnswer{};
  for (const auto& id : indexedSessionIds(keeper, ctx, payerText)) {
    auto session = GetUploadSession(keeper, ctx, id);
    if (session && session->gas_account() == granter) {
      return SessionGasCharge(keeper, ctx, id, granter, payer);
    }
  }
  return SessionGasAnswer{};
}

GasRevocation RevokeSessionGasGrantsForAgent(const Keeper& keeper, const chain::Context& ctx,
                                             std::string_view agent) {
  const std::string canonical = canonicalBech32OrEmpty(agent);
  if (canonical.empty()) {
    return {0, chain::wrapf(ErrInvalidRequest, "invalid agent: {}", agent)};
  }
  GasRevocation out;
  for (const auto& id : indexedSessionIds(keeper, ctx, canonical)) {
    auto session = GetUploadSession(keeper, ctx, id);
    if (!session || !holdsGrant(*session, canonical)) {
      keeper.store(ctx).remove(agentSessionKey(canonical, id));
      continue;
    }
    if (auto r = revokeOne(keeper, ctx, std::move(*session)); !r) {
      // Sessions handled before the failure stay revoked on this context; nothing here undoes
      // them.
      out.error = r.error();
      return out;
    }
    ++out.count;
  }
  return out;
}

}  // namespace korvel::storage
