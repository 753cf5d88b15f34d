/*
 * Forwards upload session and session gas calls to the objects held in the process-wide
 * AgentKeyWiring. The slot is looked up at each call, so the host has to fill it before the first
 * message that needs it. An empty authorizer slot is an error, while an empty revoker slot counts
 * as nothing to revoke.
 */
#include "x/agentkey/types/hooks.h"

#include "chain/errors.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/message_fields.h"
#include "x/agentkey/types/spend_registry.h"

namespace korvel::agentkey {
namespace {

Error authorizerNotWired() {
  return chain::wrap(ErrPermissionDenied, "upload session authorizer is not wired");
}

}  // namespace

Result<void> AuthorizeUploadSession(const chain::Context& ctx, std::string_view sessionId,
                                    std::string_view master, std::string_view agent) {
  const auto* hook = AgentKeyWiring::Process().hooks().uploadSessions;
  if (hook == nullptr) return fail(authorizerNotWired());
  return hook->AuthorizeUploadSession(ctx, sessionId, master, agent);
}

Result<bool> UploadSessionChargesAllowance(const chain::Context& ctx, std::string_view sessionId) {
  const auto* hook = AgentKeyWiring::Process().hooks().uploadSessions;
  // An error, not false, keeps a missing hook from being read as "this session does not charge the
  // allowance".
  if (hook == nullptr) return fail(authorizerNotWired());
  return hook->UploadSessionChargesAllowance(ctx, sessionId);
}

SessionGasGrantRevoker::Answer RevokeSessionGasGrantsForAgent(const chain::Context& ctx,
                                                              std::string_view agent) {
  const auto* hook = AgentKeyWiring::Process().hooks().sessionGas;
  if (hook == nullptr) return {};
  return hook->RevokeSessionGasGrantsForAgent(ctx, agent);
}

std::string UploadSessionIDOf(const google::protobuf::Message& msg) {
  // A type without the field and a message with an empty session_id give the same result.
  return textField(msg, "session_id").value_or(std::string());
}

}  // namespace korvel::agentkey
