#pragma once
// The storage module's answers to the agent-key module's data-scope, upload-session and
// session gas-grant hooks, over a copy of the keeper. The host owns one and sets it in all
// three slots.

#include "x/agentkey/types/hooks.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

class AgentKeyHooks final : public agentkey::DataScopeResolver,
                            public agentkey::UploadSessionAuthorizer,
                            public agentkey::SessionGasGrantRevoker {
 public:
  explicit AgentKeyHooks(const Keeper& keeper) : keeper_(keeper) {}

  agentkey::IntentScopeAnswer IntentScope(const chain::Context& ctx,
                                          std::string_view intentId) const override;
  agentkey::ShareIntentsAnswer ShareIntents(const chain::Context& ctx,
                                            std::string_view shareId) const override;
  Result<void> AuthorizeUploadSession(const chain::Context& ctx, std::string_view sessionId,
                                      std::string_view master,
                                      std::string_view agent) const override;
  Result<bool> UploadSessionChargesAllowance(const chain::Context& ctx,
                                             std::string_view sessionId) const override;
  Answer RevokeSessionGasGrantsForAgent(const chain::Context& ctx,
                                        std::string_view agent) const override;

 private:
  Keeper keeper_;
};

}  // namespace korvel::storage
