/*
 * Connects the multisig keeper to the chain host. Registration hands over the module's types and
 * one forwarding lambda for each message and query, each holding a server object built from the
 * keeper. Genesis JSON goes through one shared decoding helper before it is validated or imported,
 * and export encodes the keeper's state back to JSON. At the start of a block the keeper gets the
 * chance to complete its wallet indexes.
 */
#include "x/multisig/module.h"

#include <stdexcept>

#include "chain/address.h"
#include "korvel/multisig/v1/genesis.pb.h"
#include "korvel/multisig/v1/query.pb.h"
#include "korvel/multisig/v1/tx.pb.h"
#include "x/multisig/keeper/msg_server.h"
#include "x/multisig/keeper/query_server.h"
#include "x/multisig/types/codec.h"
#include "x/multisig/types/genesis.h"
#include "x/multisig/types/params.h"

namespace korvel::multisig {

namespace {

Result<v1::GenesisState> decodeGenesis(const chain::Codec& cdc, std::string_view json) {
  v1::GenesisState state;
  // The codec's error is kept behind a prefix with the module name, so a failed chain start shows
  // whose genesis section was unreadable.
  if (auto r = cdc.fromJson(json, state); !r) {
    return fail(wrapf(r.error(), "failed to unmarshal {} genesis state", kModuleName));
  }
  return state;
}

}  // namespace

std::string_view AppModule::name() const { return kModuleName; }

void AppModule::registerInterfaces(chain::InterfaceRegistry& registry) const {
  RegisterInterfaces(registry);
  // A malformed creator reaches the handler, which refuses it as "invalid creator". The other
  // messages keep the framework's check: their signer text is matched against member lists.
  registry.registerSignerDecoder(v1::MsgCreateWallet::descriptor()->full_name(),
                                 [](std::string_view text) {
                                   auto addr = chain::accAddressFromBech32(text);
                                   // Empty bytes, not an error, are what let the message past
                                   // signer decoding. A creator of "korvel1bad" then ends as
                                   // "invalid creator: invalid request" with code 1300.
                                   return addr ? *addr : Bytes{};
                                 });
}

void AppModule::registerLegacyAmino(chain::AminoCodec& amino) const {
  RegisterLegacyAminoCodec(amino);
}

void AppModule::registerServices(chain::Configurator& cfg) {
  // The lambdas capture this server by value because it is a local: the host calls them long after
  // this method has returned.
  const MsgServer msgs(keeper_);
  cfg.msgService(kMsgServiceName)
      .method<v1::MsgCreateWallet, v1::MsgCreateWalletResponse>(
          "CreateWallet",
          [msgs](chain::Context& ctx, const v1::MsgCreateWallet& m) {
            return msgs.CreateWallet(ctx, m);
          })
      .method<v1::MsgPropose, v1::MsgProposeResponse>(
          "Propose",
          [msgs](chain::Context& ctx, const v1::MsgPropose& m) { return msgs.Propose(ctx, m); })
      .method<v1::MsgApprove, v1::MsgApproveResponse>(
          "Approve",
          [msgs](chain::Context& ctx, const v1::MsgApprove& m) { return msgs.Approve(ctx, m); })
      .method<v1::MsgExecute, v1::MsgExecuteResponse>(
          "Execute",
          [msgs](chain::Context& ctx, const v1::MsgExecute& m) { return msgs.Execute(ctx, m); })
      .method<v1::MsgCancel, v1::MsgCancelResponse>(
          "Cancel",
          [msgs](chain::Context& ctx, const v1::MsgCancel& m) { return msgs.Cancel(ctx, m); });
  // Captured by value for the same reason. These handlers take a const context, where the message
  // handlers take a mutable one.
  const QueryServer queries(keeper_);
  cfg.queryService(kQueryServiceName)
      .method<v1::QueryParamsRequest, v1::QueryParamsResponse>(
          "Params", [queries](const chain::Context& ctx,
                              const v1::QueryParamsRequest& q) { return queries.Params(ctx, q); })
      .method<v1::QueryWalletRequest, v1::QueryWalletResponse>(
          "Wallet", [queries](const chain::Context& ctx,
                              const v1::QueryWalletRequest& q) { return queries.Wallet(ctx, q); })
      .method<v1::QueryProposalRequest, v1::QueryProposalResponse>(
          "Proposal",
          [queries](const chain::Context& ctx, const v1::QueryProposalRequest& q) {
            return queries.Proposal(ctx, q);
          })
      .method<v1::QueryWalletsByMemberRequest, v1::QueryWalletsByMemberResponse>(
          "WalletsByMember",
          [queries](const chain::Context& ctx, const v1::QueryWalletsByMemberRequest& q) {
            return queries.WalletsByMember(ctx, q);
          });
}

std::string AppModule::defaultGenesis(const chain::Codec& cdc) const {
  auto json = cdc.toJson(DefaultGenesis());
  // The return type is a plain string with no room for an error, and defaults that cannot be
  // encoded are a programming mistake, so this throws.
  if (!json) throw std::logic_error("multisig default genesis: " + json.error().text());
  return *json;
}

Result<void> AppModule::validateGenesis(const chain::Codec& cdc, std::string_view json) const {
  auto state = decodeGenesis(cdc, json);
  if (!state) return fail(state.error());
  // This overload of Validate takes the parameters alone. A wallet with one member therefore
  // passes here, though the overload for a whole state refuses it.
  return Validate(state->params());
}

Result<void> AppModule::initGenesis(chain::Context& ctx, const chain::Codec& cdc,
                                    std::string_view json) {
  // The text is decoded again because validateGenesis keeps nothing of what it parsed.
  auto state = decodeGenesis(cdc, json);
  if (!state) return fail(state.error());
  return keeper_.InitGenesis(ctx, *state);
}

Result<std::string> AppModule::exportGenesis(chain::Context& ctx, const chain::Codec& cdc) const {
  return cdc.toJson(keeper_.ExportGenesis(ctx));
}

// When the ready marker is missing, the keeper restores the wallet count and the address entries,
// so such a store answers address lookups again after one block. A failure is passed to the host.
Result<void> AppModule::beginBlock(chain::Context& ctx) { return keeper_.EnsureWalletIndexes(ctx); }

}  // namespace korvel::multisig
