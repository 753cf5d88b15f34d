/*
 * Connects the agent-key module's hooks to the storage functions of the same names, adding the
 * held keeper to each call. Two methods return the storage result as it is; the other three move
 * its fields into the answer types the hook interfaces expect. No decision is taken here, so a
 * change of rules belongs in the called functions.
 */
#include "x/storage/keeper/spend/agent_key_hooks.h"

#include "x/storage/keeper/core/data_scope.h"
#include "x/storage/keeper/sessions/session_agent_auth.h"
#include "x/storage/keeper/sessions/session_gas_agents.h"

namespace korvel::storage {

agentkey::IntentScopeAnswer AgentKeyHooks::IntentScope(const chain::Context& ctx,
                                                       std::string_view intentId) const {
  // The namespace qualifier is needed: inside the class the bare name would find this method, not
  // the free function.
  IntentScopeResult r = storage::IntentScope(keeper_, ctx, intentId);
  return {std::move(r.owner), std::move(r.collectionId), r.found};
}

agentkey::ShareIntentsAnswer AgentKeyHooks::ShareIntents(const chain::Context& ctx,
                                                         std::string_view shareId) const {
  ShareIntentsResult r = storage::ShareIntents(keeper_, ctx, shareId);
  // A failure travels in the answer beside the ids, not as a Result.
  return {std::move(r.intentIds), std::move(r.error)};
}

Result<void> AgentKeyHooks::AuthorizeUploadSession(const chain::Context& ctx,
                                                   std::string_view sessionId,
                                                   std::string_view master,
                                                   std::string_view agent) const {
  return storage::AuthorizeUploadSession(keeper_, ctx, sessionId, master, agent);
}

Result<bool> AgentKeyHooks::UploadSessionChargesAllowance(const chain::Context& ctx,
                                                          std::string_view sessionId) const {
  return storage::UploadSessionChargesAllowance(keeper_, ctx, sessionId);
}

agentkey::SessionGasGrantRevoker::Answer AgentKeyHooks::RevokeSessionGasGrantsForAgent(
    const chain::Context& ctx, std::string_view agent) const {
  GasRevocation r = storage::RevokeSessionGasGrantsForAgent(keeper_, ctx, agent);
  // The count is passed on even when an error is set.
  return {r.count, std::move(r.error)};
}

}  // namespace korvel::storage
