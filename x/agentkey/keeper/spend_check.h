#pragma once
// The spend check an agent's message passes under its KorvelSpendAuthorization grant: key,
// status and expiry, permission tier, signer, publish and data scopes, then the charge, priced
// by the owning module's spend rule.

#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "chain/context.h"
#include "korvel/agentkey/v1/agentkey.pb.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/agentkey/keeper/keeper.h"

namespace korvel::agentkey {

// The whole check; the first failure ends it. Nothing of the key is written.
Result<void> SpendForAuthz(const Keeper& keeper, const chain::Context& ctx,
                           std::string_view allowanceId, const google::protobuf::Message& msg);

// The intents whose read keys the message hands out or withdraws (MsgPutKeyEnvelope,
// MsgRevokeShare), read from the payload exactly as their handlers read it; nothing for other
// messages.
struct PublishScope {
  bool applies = false;
  std::vector<std::string> intentIds;
};
Result<PublishScope> publishScopeIntents(const chain::Context& ctx,
                                         const google::protobuf::Message& msg);
Result<void> checkPublishScope(const chain::Context& ctx, const google::protobuf::Message& msg,
                               const v1::AgentKey& key);
// Only for keys with a data scope: the collection the message works on must be in it.
Result<void> checkDataScope(const chain::Context& ctx, const google::protobuf::Message& msg,
                            const v1::AgentKey& key);

// The key under the agent's bech32 text when its master is that master; status and expiry
// are not looked at.
std::optional<v1::AgentKey> GetKeyByAgentAddress(const Keeper& keeper, const chain::Context& ctx,
                                                 BytesView agent, std::string_view master);


}  // namespace korvel::agentkey
