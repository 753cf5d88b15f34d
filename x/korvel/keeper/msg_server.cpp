/*
 * Translates each moderation message into one keeper call and packs the keeper's result into the
 * matching response. Handlers make no decisions of their own: the sender named in the message is
 * passed on as it stands, and the keeper checks it along with everything else. Keeper errors are
 * returned unchanged, so their codes and texts reach the caller. Two templates build the answers
 * that carry a ledger, a record or a report, and the remaining handlers build theirs in place.
 */
#include "x/korvel/keeper/msg_server.h"

#include <type_traits>

namespace korvel::moderation {

namespace {

// Both stake messages answer with the balances after the change, available and locked, so a client
// needs no query afterwards. Resp is named by the caller and must have both setters.
template <class Resp>
Result<Resp> stakeAnswer(const Result<v1::ReportDeposit>& ledger) {
  if (!ledger) return fail(ledger.error());
  Resp resp;
  resp.set_available(ledger->available());
  resp.set_locked(ledger->locked());
  return resp;
}

// Resp is named by the caller while Record is deduced from the keeper's result. The result is
// taken by value so its content can be moved into the response.
template <class Resp, class Record>
Result<Resp> recordAnswer(Result<Record> record) {
  if (!record) return fail(record.error());
  Resp resp;
  // The choice must be made at compile time: a response has either a report or a record field, and
  // a plain if would have to compile both branches for it.
  if constexpr (std::is_same_v<Record, v1::Report>) {
    *resp.mutable_report() = std::move(*record);
  } else {
    *resp.mutable_record() = std::move(*record);
  }
  return resp;
}

}  // namespace

Result<v1::MsgFreezeResponse> MsgServer::Freeze(chain::Context& ctx,
                                                const v1::MsgFreeze& msg) const {
  // The trailing underscore in operator_() comes from protobuf, because operator is a C++ keyword.
  // Of the record actions here, a freeze alone passes an expiry time.
  return recordAnswer<v1::MsgFreezeResponse>(keeper_.Freeze(
      ctx, msg.operator_(), msg.intent_id(), msg.reason_hash(), msg.expires_at_unix()));
}

Result<v1::MsgBlockResponse> MsgServer::Block(chain::Context& ctx, const v1::MsgBlock& msg) const {
  return recordAnswer<v1::MsgBlockResponse>(
      keeper_.Block(ctx, msg.committee(), msg.intent_id(), msg.reason_hash()));
}

Result<v1::MsgDeleteIntentResponse> MsgServer::DeleteIntent(chain::Context& ctx,
                                                            const v1::MsgDeleteIntent& msg) const {
  return recordAnswer<v1::MsgDeleteIntentResponse>(
      keeper_.Delete(ctx, msg.committee(), msg.intent_id(), msg.reason_hash()));
}

Result<v1::MsgRestoreResponse> MsgServer::Restore(chain::Context& ctx,
                                                  const v1::MsgRestore& msg) const {
  // The refund_stake flag goes to the keeper with the restore, so handling the stakes belongs to
  // the same message and fails or succeeds with it.
  return recordAnswer<v1::MsgRestoreResponse>(keeper_.Restore(
      ctx, msg.committee(), msg.intent_id(), msg.reason_hash(), msg.refund_stake()));
}

Result<v1::MsgReportResponse> MsgServer::Report(chain::Context& ctx,
                                                const v1::MsgReport& msg) const {
  return recordAnswer<v1::MsgReportResponse>(keeper_.Report(
      ctx, msg.reporter(), msg.intent_id(), msg.encrypted_reason(), msg.envelopes()));
}

Result<v1::MsgWithdrawReportResponse> MsgServer::WithdrawReport(
    chain::Context& ctx, const v1::MsgWithdrawReport& msg) const {
  return recordAnswer<v1::MsgWithdrawReportResponse>(
      keeper_.WithdrawReport(ctx, msg.reporter(), msg.report_id()));
}

Result<v1::MsgResolveReportsResponse> MsgServer::ResolveReports(
    chain::Context& ctx, const v1::MsgResolveReports& msg) const {
  // One call settles the reports of an intent, so the answer is the number resolved rather than a
  // record.
  auto n = keeper_.ResolveReports(ctx, msg.committee(), msg.intent_id(), msg.uphold(),
                                  msg.refund_stake());
  if (!n) return fail(n.error());
  v1::MsgResolveReportsResponse resp;
  resp.set_resolved(*n);
  return resp;
}

Result<v1::MsgDepositReportStakeResponse> MsgServer::DepositReportStake(
    chain::Context& ctx, const v1::MsgDepositReportStake& msg) const {
  return stakeAnswer<v1::MsgDepositReportStakeResponse>(
      keeper_.DepositReportStake(ctx, msg.reporter(), msg.amount()));
}

Result<v1::MsgWithdrawReportStakeResponse> MsgServer::WithdrawReportStake(
    chain::Context& ctx, const v1::MsgWithdrawReportStake& msg) const {
  return stakeAnswer<v1::MsgWithdrawReportStakeResponse>(
      keeper_.WithdrawReportStake(ctx, msg.reporter(), msg.amount()));
}

Result<v1::MsgUpdateOperatorsResponse> MsgServer::UpdateOperators(
    chain::Context& ctx, const v1::MsgUpdateOperators& msg) const {
  // The keeper returns no value on success, so the response is empty. The new list can be read
  // back through the parameters query.
  if (auto r = keeper_.UpdateOperators(ctx, msg.authority(), msg.operators()); !r) {
    return fail(r.error());
  }
  return v1::MsgUpdateOperatorsResponse{};
}

Result<v1::MsgUpdateParamsResponse> MsgServer::UpdateParams(chain::Context& ctx,
                                                            const v1::MsgUpdateParams& msg) const {
  // The authority that signs the message is passed separately from the parameters, which carry an
  // authority field of their own.
  if (auto r = keeper_.UpdateParams(ctx, msg.authority(), msg.params()); !r) {
    return fail(r.error());
  }
  return v1::MsgUpdateParamsResponse{};
}

}  // namespace korvel::moderation
