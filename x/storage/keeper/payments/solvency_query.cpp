/*
 * Copies the solvency report into the query response, with amounts as decimal text and components
 * in the report's order, and does no accounting of its own.
 */
#include "x/storage/keeper/payments/solvency_query.h"

#include "x/storage/keeper/payments/solvency.h"

namespace korvel::storage {

Result<v1::QuerySolvencyResponse> QuerySolvency(const Keeper& keeper, const chain::Context& ctx,
                                                const v1::QuerySolvencyRequest&) {
  auto report = BuildSolvencyReport(keeper, ctx);
  if (!report) return fail(report.error());
  v1::QuerySolvencyResponse resp;
  resp.set_module_balance(report->ModuleBalance.toString());
  for (const auto& c : report->Components) {
    auto* out = resp.add_components();
    out->set_name(c.name);
    out->set_amount(c.amount.toString());
  }
  resp.set_liabilities(report->Liabilities.toString());
  resp.set_delta(report->Delta.toString());
  resp.set_baseline_delta(report->Baseline.toString());
  resp.set_balanced(report->Balanced);
  // A height of 0 tells the client that there is no baseline; the zero baseline_delta alone
  // cannot, since a stored baseline may be 0 as well.
  resp.set_baseline_set_at_height(report->BaselineHeight);
  resp.set_external_assets(report->ExternalAssets.toString());
  return resp;
}

}  // namespace korvel::storage
