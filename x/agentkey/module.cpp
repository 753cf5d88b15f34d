/*
 * Connects the agent key keeper to the chain's module interface. At start-up, registerServices
 * binds each message and query name to a member function of a server object built on the shared
 * keeper. Genesis travels as JSON: it is decoded here, then validated or loaded by the module's
 * own functions, and export takes the opposite way. Apart from default genesis, which throws,
 * failures in the genesis methods are returned as results.
 */
#include "x/agentkey/module.h"

#include <stdexcept>

#include "korvel/agentkey/v1/genesis.pb.h"
#include "korvel/agentkey/v1/query.pb.h"
#include "korvel/agentkey/v1/tx.pb.h"
#include "x/agentkey/keeper/genesis.h"
#include "x/agentkey/keeper/msg_server.h"
#include "x/agentkey/keeper/query_server.h"
#include "x/agentkey/types/codec.h"
#include "x/agentkey/types/genesis.h"
#include "x/agentkey/types/params.h"

namespace korvel::agentkey {

namespace {

// Shared by validation and loading, so both report malformed JSON with the same text, which names
// the module.
Result<v1::GenesisState> decodeGenesis(const chain::Codec& cdc, std::string_view json) {
  v1::GenesisState state;
  if (auto r = cdc.fromJson(json, state); !r) {
    return fail(wrapf(r.error(), "failed to unmarshal {} genesis state", kModuleName));
  }
  return state;
}

// These two pointer types differ in the context: message handlers get a mutable one, query
// handlers a const one. A handler with the wrong signature therefore fails to compile when it is
// bound.
template <class Req, class Resp>
using MsgMethod = Result<Resp> (MsgServer::*)(chain::Context&, const Req&) const;
template <class Req, class Resp>
using QueryMethod = Result<Resp> (QueryServer::*)(const chain::Context&, const Req&) const;

// Req and Resp are given by the caller, while Service is deduced from the argument. The lambda
// captures the server by value, because the one passed in is a local of registerServices and is
// gone by the time a message arrives. The word template is needed since the type of service
// depends on a template parameter.
template <class Req, class Resp, class Service>
void bindMsg(Service& service, std::string_view name, const MsgServer& server,
             MsgMethod<Req, Resp> method) {
  service.template method<Req, Resp>(name, [server, method](chain::Context& ctx, const Req& m) {
    return (server.*method)(ctx, m);
  });
}

// Works as bindMsg does, including the copy of the server, but hands the handler a read-only
// context.
template <class Req, class Resp, class Service>
void bindQuery(Service& service, std::string_view name, const QueryServer& server,
               QueryMethod<Req, Resp> method) {
  service.template method<Req, Resp>(
      name, [server, method](const chain::Context& ctx, const Req& q) {
        return (server.*method)(ctx, q);
      });
}

}  // namespace

std::string_view AppModule::name() const { return kModuleName; }

void AppModule::registerInterfaces(chain::InterfaceRegistry& registry) const {
  // Calls the free function of the module's codec; only the capital letter tells its name from
  // this method's.
  RegisterInterfaces(registry);
}

void AppModule::registerLegacyAmino(chain::AminoCodec& amino) const {
  RegisterLegacyAminoCodec(amino);
}

// The strings are the method names under which handlers are registered, and the compiler does not
// compare them with the function pointers beside them. When adding a message or query, keep the
// name, the request and response types and the pointer in step.
void AppModule::registerServices(chain::Configurator& cfg) {
  const MsgServer msgs(keeper_);
  auto m = cfg.msgService(kMsgServiceName);
  bindMsg<v1::MsgRegisterAgentKey, v1::MsgRegisterAgentKeyResponse>(
      m, "RegisterAgentKey", msgs, &MsgServer::RegisterAgentKey);
  bindMsg<v1::MsgRevokeAgentKey, v1::MsgRevokeAgentKeyResponse>(m, "RevokeAgentKey", msgs,
                                                                &MsgServer::RevokeAgentKey);
  bindMsg<v1::MsgUpdateAgentKey, v1::MsgUpdateAgentKeyResponse>(m, "UpdateAgentKey", msgs,
                                                                &MsgServer::UpdateAgentKey);
  bindMsg<v1::MsgRegisterEncryptionKey, v1::MsgRegisterEncryptionKeyResponse>(
      m, "RegisterEncryptionKey", msgs, &MsgServer::RegisterEncryptionKey);
  bindMsg<v1::MsgSetTokenPolicy, v1::MsgSetTokenPolicyResponse>(m, "SetTokenPolicy", msgs,
                                                                &MsgServer::SetTokenPolicy);
  bindMsg<v1::MsgRemoveTokenPolicy, v1::MsgRemoveTokenPolicyResponse>(
      m, "RemoveTokenPolicy", msgs, &MsgServer::RemoveTokenPolicy);
  bindMsg<v1::MsgSetTokenMode, v1::MsgSetTokenModeResponse>(m, "SetTokenMode", msgs,
                                                            &MsgServer::SetTokenMode);
  bindMsg<v1::MsgTransferToken, v1::MsgTransferTokenResponse>(m, "TransferToken", msgs,
                                                              &MsgServer::TransferToken);

  // One query server is built here and copied into each binding, just as with the message server
  // above.
  const QueryServer queries(keeper_);
  auto q = cfg.queryService(kQueryServiceName);
  bindQuery<v1::QueryParamsRequest, v1::QueryParamsResponse>(q, "Params", queries,
                                                             &QueryServer::Params);
  bindQuery<v1::QueryAgentKeyRequest, v1::QueryAgentKeyResponse>(q, "AgentKey", queries,
                                                                 &QueryServer::AgentKey);
  bindQuery<v1::QueryAgentKeysRequest, v1::QueryAgentKeysResponse>(q, "AgentKeys", queries,
                                                                   &QueryServer::AgentKeys);
  bindQuery<v1::QueryAllowanceRequest, v1::QueryAllowanceResponse>(q, "Allowance", queries,
                                                                   &QueryServer::Allowance);
  bindQuery<v1::QueryEncryptionKeyRequest, v1::QueryEncryptionKeyResponse>(
      q, "EncryptionKey", queries, &QueryServer::EncryptionKey);
  bindQuery<v1::QueryTokenPoliciesRequest, v1::QueryTokenPoliciesResponse>(
      q, "TokenPolicies", queries, &QueryServer::TokenPolicies);
}

std::string AppModule::defaultGenesis(const chain::Codec& cdc) const {
  auto json = cdc.toJson(DefaultGenesis());
  // The signature leaves no room for an error, and the input is the module's own default state, so
  // a failed encoding is treated as a programming error and thrown.
  if (!json) throw std::logic_error("agentkey default genesis: " + json.error().text());
  return *json;
}

Result<void> AppModule::validateGenesis(const chain::Codec& cdc, std::string_view json) const {
  auto state = decodeGenesis(cdc, json);
  if (!state) return fail(state.error());
  // Parameters are checked before the state as a whole, so when both are wrong the parameter error
  // is the one reported.
  if (auto r = Validate(state->params()); !r) return r;
  return Validate(*state);
}

Result<void> AppModule::initGenesis(chain::Context& ctx, const chain::Codec& cdc,
                                    std::string_view json) {
  // Decodes the JSON anew, since nothing is kept from validateGenesis. This method does not call
  // Validate itself; a decoding error returns before the store is touched.
  auto state = decodeGenesis(cdc, json);
  if (!state) return fail(state.error());
  return InitGenesis(keeper_, ctx, *state);
}

Result<std::string> AppModule::exportGenesis(chain::Context& ctx, const chain::Codec& cdc) const {
  // An encoding failure goes back to the caller as a result here, unlike in defaultGenesis.
  return cdc.toJson(ExportGenesis(keeper_, ctx));
}

}  // namespace korvel::agentkey
