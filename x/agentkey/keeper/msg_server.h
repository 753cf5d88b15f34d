#pragma once
// The agent-key message handlers, each over its own copy of the keeper. Every check runs in a
// fixed order before the service fee, writes come after it, and the first failure ends the
// message; the host discards a failed message's writes.

#include "chain/context.h"
#include "korvel/agentkey/v1/tx.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/agentkey/keeper/keeper.h"

namespace korvel::agentkey {

// A fee parameter's amount; a text that is not an integer is 1201 "service fee: ...".
Result<math::Int> serviceFeeAmount(std::string_view text);

class MsgServer {
 public:
  explicit MsgServer(Keeper keeper) : keeper_(std::move(keeper)) {}

  Result<v1::MsgRegisterAgentKeyResponse> RegisterAgentKey(
      chain::Context& ctx, const v1::MsgRegisterAgentKey& msg) const;
  Result<v1::MsgRegisterEncryptionKeyResponse> RegisterEncryptionKey(
      chain::Context& ctx, const v1::MsgRegisterEncryptionKey& msg) const;

  Result<v1::MsgUpdateAgentKeyResponse> UpdateAgentKey(chain::Context& ctx,
                                                       const v1::MsgUpdateAgentKey& msg) const;
  // A second revocation charges nothing and only sweeps the grants again.
  Result<v1::MsgRevokeAgentKeyResponse> RevokeAgentKey(chain::Context& ctx,
                                                       const v1::MsgRevokeAgentKey& msg) const;
  Result<v1::MsgSetTokenPolicyResponse> SetTokenPolicy(chain::Context& ctx,
                                                       const v1::MsgSetTokenPolicy& msg) const;
  Result<v1::MsgRemoveTokenPolicyResponse> RemoveTokenPolicy(
      chain::Context& ctx, const v1::MsgRemoveTokenPolicy& msg) const;
  Result<v1::MsgSetTokenModeResponse> SetTokenMode(chain::Context& ctx,
                                                   const v1::MsgSetTokenMode& msg) const;
  // Checks no key or policy: an agent reaches it only through its grant's spend check.
  Result<v1::MsgTransferTokenResponse> TransferToken(chain::Context& ctx,
                                                     const v1::MsgTransferToken& msg) const;

 private:
  Keeper keeper_;
};

}  // namespace korvel::agentkey
