/*
 * Puts a read-only face on the moderation keeper: each method takes a context and a request
 * message and hands back the matching response message or an error inside a Result. The methods
 * are const and share no state but the keeper, so they can be called in any order.
 */
#pragma once
// The moderation queries, over a copy of the keeper, on read-only contexts. The list queries
// answer at most 200 entries and never fail.

#include "chain/context.h"
#include "korvel/moderation/v1/query.pb.h"
#include "util/error.h"
#include "x/korvel/keeper/keeper.h"

namespace korvel::moderation {

class QueryServer {
 public:
  // Takes the keeper by value and moves it in, so a caller that passes an lvalue keeps its own.
  explicit QueryServer(Keeper keeper) : keeper_(std::move(keeper)) {}

  Result<v1::QueryParamsResponse> Params(const chain::Context& ctx,
                                         const v1::QueryParamsRequest& req) const;
  // 1404 wrapped with the intent id.
  Result<v1::QueryRecordResponse> Record(const chain::Context& ctx,
                                         const v1::QueryRecordRequest& req) const;
  Result<v1::QueryRecordsResponse> Records(const chain::Context& ctx,
                                           const v1::QueryRecordsRequest& req) const;
  Result<v1::QueryBlacklistResponse> Blacklist(const chain::Context& ctx,
                                               const v1::QueryBlacklistRequest& req) const;
  // 1407 wrapped with the report id.
  Result<v1::QueryReportResponse> Report(const chain::Context& ctx,
                                         const v1::QueryReportRequest& req) const;
  Result<v1::QueryReportsByIntentResponse> ReportsByIntent(
      const chain::Context& ctx, const v1::QueryReportsByIntentRequest& req) const;
  // The cap cuts in key order before the sort: of 250 reports, rep_000 to rep_249, the answer
  // holds rep_199 down to rep_000.
  Result<v1::QueryReportsByReporterResponse> ReportsByReporter(
      const chain::Context& ctx, const v1::QueryReportsByReporterRequest& req) const;
  Result<v1::QueryReportsResponse> Reports(const chain::Context& ctx,
                                           const v1::QueryReportsRequest& req) const;
  // A reporter with no ledger entry still gets an answer, with nothing available and the stakes of
  // their pending reports as locked.
  Result<v1::QueryReportStakeResponse> ReportStake(const chain::Context& ctx,
                                                   const v1::QueryReportStakeRequest& req) const;

 private:
  Keeper keeper_;
};

}  // namespace korvel::moderation
