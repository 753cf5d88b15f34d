/*
 * Declares the read side of the agent-key module. Each query takes a const context and a request
 * message, reads through the keeper the server holds, and returns either a response message or an
 * error.
 */
#pragma once
// The agent-key queries; none writes and none pages.

#include "chain/context.h"
#include "korvel/agentkey/v1/query.pb.h"
#include "util/error.h"
#include "x/agentkey/keeper/keeper.h"

namespace korvel::agentkey {

class QueryServer {
 public:
  explicit QueryServer(Keeper keeper) : keeper_(std::move(keeper)) {}

  Result<v1::QueryParamsResponse> Params(const chain::Context& ctx,
                                         const v1::QueryParamsRequest& req) const;
  Result<v1::QueryAgentKeyResponse> AgentKey(const chain::Context& ctx,
                                             const v1::QueryAgentKeyRequest& req) const;
  Result<v1::QueryAgentKeysResponse> AgentKeys(const chain::Context& ctx,
                                               const v1::QueryAgentKeysRequest& req) const;
  // An agent without an allowance is ErrAllowanceNotFound, wrapped with the address as the request
  // gave it.
  Result<v1::QueryAllowanceResponse> Allowance(const chain::Context& ctx,
                                               const v1::QueryAllowanceRequest& req) const;
  // The owner in canonical bech32 when it parses, else as given.
  Result<v1::QueryEncryptionKeyResponse> EncryptionKey(
      const chain::Context& ctx, const v1::QueryEncryptionKeyRequest& req) const;
  // The mode comes from the key record and the policies from their own entries, so a known agent
  // without policies still gets its mode.
  Result<v1::QueryTokenPoliciesResponse> TokenPolicies(
      const chain::Context& ctx, const v1::QueryTokenPoliciesRequest& req) const;

 private:
  Keeper keeper_;
};

}  // namespace korvel::agentkey
