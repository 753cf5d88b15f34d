/*
 * Connects the moderation keeper to the chain host's module interface. Genesis JSON is decoded by
 * one shared helper, then either checked on its parameters or handed to the keeper for import.
 * Transactions and queries arrive through two tables that pair a method name with a member
 * function of MsgServer or QueryServer, both built from the module's keeper. The begin-block step
 * calls the keeper directly, so freezes and report payloads run out by block time without a
 * message.
 */
#include "x/korvel/module.h"

#include <stdexcept>

#include "korvel/moderation/v1/query.pb.h"
#include "korvel/moderation/v1/tx.pb.h"
#include "x/korvel/keeper/msg_server.h"
#include "x/korvel/keeper/query_server.h"
#include "x/korvel/types/codec.h"
#include "x/korvel/types/params.h"

namespace korvel::moderation {

namespace {

// Validation and import both decode through here, so malformed JSON gives the same text in either:
// "failed to unmarshal korvel genesis state: " followed by the codec's error.
Result<v1::GenesisState> decodeGenesis(const chain::Codec& cdc, std::string_view json) {
  v1::GenesisState state;
  if (auto r = cdc.fromJson(json, state); !r) {
    return fail(wrapf(r.error(), "failed to unmarshal {} genesis state", kModuleName));
  }
  return state;
}

// Lets the compiler deduce Req and Resp from a pointer such as &MsgServer::Freeze, so a handler
// whose request or response type differs from its table entry does not compile.
template <class Req, class Resp>
using MsgMethod = Result<Resp> (MsgServer::*)(chain::Context&, const Req&) const;
// Differs from MsgMethod in the const context: a query handler gets no writable one.
template <class Req, class Resp>
using QueryMethod = Result<Resp> (QueryServer::*)(const chain::Context&, const Req&) const;

}  // namespace

v1::GenesisState DefaultGenesis() {
  v1::GenesisState state;
  *state.mutable_params() = DefaultParams();
  return state;
}

std::string_view AppModule::name() const { return kModuleName; }

void AppModule::registerInterfaces(chain::InterfaceRegistry& registry) const {
  RegisterInterfaces(registry);
}

void AppModule::registerLegacyAmino(chain::AminoCodec& amino) const {
  RegisterLegacyAminoCodec(amino);
}

void AppModule::registerServices(chain::Configurator& cfg) {
  const MsgServer msgs(keeper_);
  // The outer lambda borrows msgs only while the table is built. The handler it returns copies
  // msgs, because the handler is called long after this function's local is gone.
  auto msg = [&msgs]<class Req, class Resp>(MsgMethod<Req, Resp> method) {
    return [msgs, method](chain::Context& ctx, const Req& m) { return (msgs.*method)(ctx, m); };
  };
  cfg.msgService(kMsgServiceName)
      .method<v1::MsgFreeze, v1::MsgFreezeResponse>("Freeze", msg(&MsgServer::Freeze))
      .method<v1::MsgBlock, v1::MsgBlockResponse>("Block", msg(&MsgServer::Block))
      .method<v1::MsgDeleteIntent, v1::MsgDeleteIntentResponse>("DeleteIntent",
                                                                 msg(&MsgServer::DeleteIntent))
      .method<v1::MsgRestore, v1::MsgRestoreResponse>("Restore", msg(&MsgServer::Restore))
      .method<v1::MsgDepositReportStake, v1::MsgDepositReportStakeResponse>(
          "DepositReportStake", msg(&MsgServer::DepositReportStake))
      .method<v1::MsgWithdrawReportStake, v1::MsgWithdrawReportStakeResponse>(
          "WithdrawReportStake", msg(&MsgServer::WithdrawReportStake))
      .method<v1::MsgReport, v1::MsgReportResponse>("Report", msg(&MsgServer::Report))
      .method<v1::MsgWithdrawReport, v1::MsgWithdrawReportResponse>(
          "WithdrawReport", msg(&MsgServer::WithdrawReport))
      .method<v1::MsgResolveReports, v1::MsgResolveReportsResponse>(
          "ResolveReports", msg(&MsgServer::ResolveReports))
      .method<v1::MsgUpdateOperators, v1::MsgUpdateOperatorsResponse>(
          "UpdateOperators", msg(&MsgServer::UpdateOperators))
      .method<v1::MsgUpdateParams, v1::MsgUpdateParamsResponse>("UpdateParams",
                                                                 msg(&MsgServer::UpdateParams));
  const QueryServer queries(keeper_);
  auto query = [&queries]<class Req, class Resp>(QueryMethod<Req, Resp> method) {
    return [queries, method](const chain::Context& ctx, const Req& q) {
      return (queries.*method)(ctx, q);
    };
  };
  // The name string is the last part of the query path: "Params" is reached at
  // /korvel.moderation.v1.Query/Params. Renaming a string here breaks callers even though the code
  // still compiles.
  cfg.queryService(kQueryServiceName)
      .method<v1::QueryParamsRequest, v1::QueryParamsResponse>("Params",
                                                                query(&QueryServer::Params))
      .method<v1::QueryRecordRequest, v1::QueryRecordResponse>("Record",
                                                                query(&QueryServer::Record))
      .method<v1::QueryRecordsRequest, v1::QueryRecordsResponse>("Records",
                                                                  query(&QueryServer::Records))
      .method<v1::QueryBlacklistRequest, v1::QueryBlacklistResponse>(
          "Blacklist", query(&QueryServer::Blacklist))
      .method<v1::QueryReportRequest, v1::QueryReportResponse>("Report",
                                                                query(&QueryServer::Report))
      .method<v1::QueryReportsByIntentRequest, v1::QueryReportsByIntentResponse>(
          "ReportsByIntent", query(&QueryServer::ReportsByIntent))
      .method<v1::QueryReportsByReporterRequest, v1::QueryReportsByReporterResponse>(
          "ReportsByReporter", query(&QueryServer::ReportsByReporter))
      .method<v1::QueryReportsRequest, v1::QueryReportsResponse>("Reports",
                                                                  query(&QueryServer::Reports))
      .method<v1::QueryReportStakeRequest, v1::QueryReportStakeResponse>(
          "ReportStake", query(&QueryServer::ReportStake));
}

std::string AppModule::defaultGenesis(const chain::Codec& cdc) const {
  auto json = cdc.toJson(DefaultGenesis());
  // The state is built in code and takes no input, so a failure is a programming error, and the
  // plain string result leaves no way to return it.
  if (!json) throw std::logic_error("moderation default genesis: " + json.error().text());
  return *json;
}

Result<void> AppModule::validateGenesis(const chain::Codec& cdc, std::string_view json) const {
  auto state = decodeGenesis(cdc, json);
  if (!state) return fail(state.error());
  // Passing here does not promise an import: a committee address that belongs to no wallet is
  // accepted, since finding that out needs chain state, and is refused later by initGenesis.
  return Validate(state->params());
}

Result<void> AppModule::initGenesis(chain::Context& ctx, const chain::Codec& cdc,
                                    std::string_view json) {
  auto state = decodeGenesis(cdc, json);
  if (!state) return fail(state.error());
  return keeper_.InitGenesis(ctx, *state);
}

Result<std::string> AppModule::exportGenesis(chain::Context& ctx, const chain::Codec& cdc) const {
  return cdc.toJson(keeper_.ExportGenesis(ctx));
}

Result<void> AppModule::beginBlock(chain::Context& ctx) {
  // An index failure returns before both sweeps, so nothing expires in that block. Freezes go
  // before payloads, so reports settled by an expiring freeze are settled before the payload sweep
  // of the same block.
  if (auto r = keeper_.EnsureModerationIndexes(ctx); !r) return r;
  keeper_.ExpireFreezes(ctx);
  keeper_.ExpireReportPayloads(ctx, ctx.blockTimeUnix(), 0);
  return {};
}

}  // namespace korvel::moderation
