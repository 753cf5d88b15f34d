// The settlement of an intent's pending reports, by the committee's message and by the holds.
#include "x/korvel/keeper/hold_records.h"
#include "x/korvel/keeper/keeper.h"
#include "x/korvel/types/errors.h"

namespace korvel::moderation {

// Entry for the committee's message: it checks the intent id and the caller, then leaves the work
// to settleReports, which makes neither check itself.
Result<uint32_t> Keeper::ResolveReports(const chain::Context& ctx, std::string_view committee,
                                        std::string_view intentId, bool uphold,
                                        bool refund) const {
  if (intentId.empty()) return fail(chain::wrap(ErrInvalidRequest, "intent_id is required"));
  if (!committeeMatches(GetParams(ctx), committee)) {
    return fail(chain::wrap(ErrUnauthorized, "committee address mismatch"));
  }
  return settleReports(ctx, intentId, uphold, refund);
}

// Settles each pending report it is given and returns how many. The two flags are independent:
// uphold picks the status and refund the stake outcome, so an upheld report can still lose its
// stake.
Result<uint32_t> Keeper::settleReports(const chain::Context& ctx, std::string_view intentId,
                                       bool uphold, bool refund) const {
  uint32_t count = 0;
  for (auto& report : ReportsByIntent(ctx, intentId, 0)) {
    if (report.status() != kReportPending) continue;
    report.set_status(std::string(uphold ? kReportUpheld : kReportRejected));
    report.set_stake_status(std::string(refund ? kStakeRefunded : kStakeForfeited));
    // The stake moves before the report is stored. An error stops the loop at once, with the
    // reports before this one already written to this context.
    if (auto r = settleStake(ctx, refund, report); !r) return fail(r.error());
    report.set_resolved_at_unix(ctx.blockTimeUnix());
    if (auto r = SetReport(ctx, report); !r) return fail(r.error());
    ++count;
  }
  // One event covers the whole batch, and a call that settles nothing stays silent.
  if (count != 0) {
    ctx.events().emit("korvel.moderation.reports_resolved",
                      {{"intent_id", std::string(intentId)},
                       {"uphold", uphold ? "true" : "false"},
                       {"refund_stake", refund ? "true" : "false"},
                       {"count", std::to_string(count)}});
  }
  return count;
}

}  // namespace korvel::moderation
