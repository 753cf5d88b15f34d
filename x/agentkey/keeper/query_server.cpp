/*
 * Answers the agent-key queries by reading records through the keeper and copying them into
 * response messages. Single-record queries turn an absent record into an error, while the list
 * queries collect records through a callback and may answer an empty list.
 */
#include "x/agentkey/keeper/query_server.h"

#include "chain/address.h"
#include "chain/errors.h"
#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/keeper/token_policies.h"
#include "x/agentkey/types/errors.h"

namespace korvel::agentkey {

Result<v1::QueryParamsResponse> QueryServer::Params(const chain::Context& ctx,
                                                    const v1::QueryParamsRequest&) const {
  v1::QueryParamsResponse resp;
  *resp.mutable_params() = keeper_.GetParams(ctx);
  return resp;
}

Result<v1::QueryAgentKeyResponse> QueryServer::AgentKey(
    const chain::Context& ctx, const v1::QueryAgentKeyRequest& req) const {
  auto key = keeper_.GetKey(ctx, req.address());
  if (!key) return fail(ErrAgentKeyNotFound);
  v1::QueryAgentKeyResponse resp;
  *resp.mutable_key() = std::move(*key);
  return resp;
}

Result<v1::QueryAgentKeysResponse> QueryServer::AgentKeys(
    const chain::Context& ctx, const v1::QueryAgentKeysRequest& req) const {
  // Without this check a forgotten master would look like an account that has no keys.
  if (req.master().empty()) return fail(chain::wrap(ErrInvalidRequest, "master is required"));
  v1::QueryAgentKeysResponse resp;
  keeper_.IterateKeysByMaster(ctx, req.master(), [&](const v1::AgentKey& key) {
    *resp.add_keys() = key;
    // False asks the iteration to go on, so the list is not cut short after one key.
    return false;
  });
  return resp;
}

Result<v1::QueryAllowanceResponse> QueryServer::Allowance(
    const chain::Context& ctx, const v1::QueryAllowanceRequest& req) const {
  auto a = GetAllowance(keeper_, ctx, req.agent_address());
  if (!a) return fail(chain::wrap(ErrAllowanceNotFound, req.agent_address()));
  v1::QueryAllowanceResponse resp;
  *resp.mutable_allowance() = std::move(*a);
  return resp;
}

Result<v1::QueryEncryptionKeyResponse> QueryServer::EncryptionKey(
    const chain::Context& ctx, const v1::QueryEncryptionKeyRequest& req) const {
  std::string owner = req.owner();
  // RegisterEncryptionKey files the record under the re-encoded address, so the lookup has to use
  // the same spelling. An owner that does not parse is looked up as given and gets no address
  // error.
  if (auto bytes = chain::accAddressFromBech32(owner)) owner = chain::accAddressToBech32(*bytes);
  auto record = keeper_.GetEncryptionKey(ctx, owner);
  if (!record) return fail(chain::wrap(ErrAgentKeyNotFound, "encryption key not registered"));
  v1::QueryEncryptionKeyResponse resp;
  *resp.mutable_key() = std::move(*record);
  return resp;
}

Result<v1::QueryTokenPoliciesResponse> QueryServer::TokenPolicies(
    const chain::Context& ctx, const v1::QueryTokenPoliciesRequest& req) const {
  // The key is needed for its token mode, and reading it first makes an unknown agent an error
  // instead of an empty policy list.
  auto key = keeper_.GetKey(ctx, req.agent_address());
  if (!key) return fail(ErrAgentKeyNotFound);
  v1::QueryTokenPoliciesResponse resp;
  resp.set_mode(key->token_mode());
  // Scans with the address stored in the key record, not with the text of the request.
  IterateTokenPolicies(keeper_, ctx, key->address(), [&](const v1::TokenPolicy& p) {
    *resp.add_policies() = p;
    return false;
  });
  return resp;
}

}  // namespace korvel::agentkey
