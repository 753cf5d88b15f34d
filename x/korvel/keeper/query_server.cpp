/*
 * Answers read requests by calling the keeper and moving what it returns into a response, without
 * writing anything. Lookups of a single record or report fail with an error naming the requested
 * id when the keeper has none, while the list queries answer with an empty list. Lists pass a
 * fixed limit to the keeper and keep the order it gives them.
 */
#include "x/korvel/keeper/query_server.h"

#include "x/korvel/types/errors.h"

namespace korvel::moderation {

namespace {

// The keeper clamps this for records, reports by status and the blacklist. For reports by intent
// or reporter it applies as it stands, and a value below 1 there would mean no limit.
constexpr int kListLimit = 200;

// The list is taken by value and the callers pass temporaries, so the items are moved into the
// response rather than copied, in the same order.
template <class List>
void fill(google::protobuf::RepeatedPtrField<typename List::value_type>* out, List list) {
  for (auto& item : list) *out->Add() = std::move(item);
}

}  // namespace

Result<v1::QueryParamsResponse> QueryServer::Params(const chain::Context& ctx,
                                                    const v1::QueryParamsRequest&) const {
  // No failure path is needed, since the keeper answers the defaults when no parameters are
  // stored.
  v1::QueryParamsResponse resp;
  *resp.mutable_params() = keeper_.GetParams(ctx);
  return resp;
}

Result<v1::QueryRecordResponse> QueryServer::Record(const chain::Context& ctx,
                                                    const v1::QueryRecordRequest& req) const {
  // The lookup is by intent id, not by record id, and the error carries that same intent id.
  auto record = keeper_.GetRecord(ctx, req.intent_id());
  if (!record) return fail(chain::wrap(ErrNoRecord, req.intent_id()));
  v1::QueryRecordResponse resp;
  *resp.mutable_record() = std::move(*record);
  return resp;
}

Result<v1::QueryRecordsResponse> QueryServer::Records(const chain::Context& ctx,
                                                      const v1::QueryRecordsRequest& req) const {
  v1::QueryRecordsResponse resp;
  // An empty status lists records of every status. The limit applies before the sort, so a full
  // list is the first ones in key order, shown newest first, and not necessarily the latest.
  fill(resp.mutable_records(), keeper_.ListRecords(ctx, req.status(), kListLimit));
  return resp;
}

Result<v1::QueryBlacklistResponse> QueryServer::Blacklist(const chain::Context& ctx,
                                                          const v1::QueryBlacklistRequest&) const {
  v1::QueryBlacklistResponse resp;
  // Entries come in key order, not by time.
  fill(resp.mutable_entries(), keeper_.ListBlacklist(ctx, kListLimit));
  return resp;
}

Result<v1::QueryReportResponse> QueryServer::Report(const chain::Context& ctx,
                                                    const v1::QueryReportRequest& req) const {
  auto report = keeper_.GetReport(ctx, req.report_id());
  // The error wraps the requested report id, so the caller can see which lookup failed.
  if (!report) return fail(chain::wrap(ErrReportNotFound, req.report_id()));
  v1::QueryReportResponse resp;
  *resp.mutable_report() = std::move(*report);
  return resp;
}

Result<v1::QueryReportsByIntentResponse> QueryServer::ReportsByIntent(
    const chain::Context& ctx, const v1::QueryReportsByIntentRequest& req) const {
  v1::QueryReportsByIntentResponse resp;
  // Reports of any status are included; the request is not filtered further.
  fill(resp.mutable_reports(), keeper_.ReportsByIntent(ctx, req.intent_id(), kListLimit));
  return resp;
}

Result<v1::QueryReportsByReporterResponse> QueryServer::ReportsByReporter(
    const chain::Context& ctx, const v1::QueryReportsByReporterRequest& req) const {
  v1::QueryReportsByReporterResponse resp;
  fill(resp.mutable_reports(), keeper_.ReportsByReporter(ctx, req.reporter(), kListLimit));
  return resp;
}

Result<v1::QueryReportsResponse> QueryServer::Reports(const chain::Context& ctx,
                                                      const v1::QueryReportsRequest& req) const {
  v1::QueryReportsResponse resp;
  // As with records, an empty status means no filter.
  fill(resp.mutable_reports(), keeper_.ListReports(ctx, req.status(), kListLimit));
  return resp;
}

Result<v1::QueryReportStakeResponse> QueryServer::ReportStake(
    const chain::Context& ctx, const v1::QueryReportStakeRequest& req) const {
  // There is no not-found answer here: whatever ledger the keeper returns for the reporter is
  // reported as it is.
  const auto ledger = keeper_.GetDeposit(ctx, req.reporter()).deposit;
  v1::QueryReportStakeResponse resp;
  resp.set_available(ledger.available());
  resp.set_locked(ledger.locked());
  return resp;
}

}  // namespace korvel::moderation
