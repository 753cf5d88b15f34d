/*
 * Declares one handler per moderation message, each taking the block context and the decoded
 * message and returning either a response or an error. The handlers are const and keep nothing
 * between calls; state is reached through the context, so one server can handle any number of
 * messages in turn. A handler may simply return an error midway, with no undoing of earlier
 * writes.
 */
#pragma once
// The moderation message handlers, over a copy of the keeper. The host discards a failed
// message's writes.

#include "chain/context.h"
#include "korvel/moderation/v1/tx.pb.h"
#include "util/error.h"
#include "x/korvel/keeper/keeper.h"

namespace korvel::moderation {

class MsgServer {
 public:
  // The keeper is taken by value and moved in, so a caller that passes an lvalue keeps its own,
  // and the server does not depend on that object's lifetime.
  explicit MsgServer(Keeper keeper) : keeper_(std::move(keeper)) {}

  Result<v1::MsgFreezeResponse> Freeze(chain::Context& ctx, const v1::MsgFreeze& msg) const;
  Result<v1::MsgBlockResponse> Block(chain::Context& ctx, const v1::MsgBlock& msg) const;
  Result<v1::MsgDeleteIntentResponse> DeleteIntent(chain::Context& ctx,
                                                   const v1::MsgDeleteIntent& msg) const;
  Result<v1::MsgRestoreResponse> Restore(chain::Context& ctx, const v1::MsgRestore& msg) const;
  Result<v1::MsgDepositReportStakeResponse> DepositReportStake(
      chain::Context& ctx, const v1::MsgDepositReportStake& msg) const;
  Result<v1::MsgWithdrawReportStakeResponse> WithdrawReportStake(
      chain::Context& ctx, const v1::MsgWithdrawReportStake& msg) const;
  Result<v1::MsgReportResponse> Report(chain::Context& ctx, const v1::MsgReport& msg) const;
  Result<v1::MsgWithdrawReportResponse> WithdrawReport(chain::Context& ctx,
                                                       const v1::MsgWithdrawReport& msg) const;
  Result<v1::MsgResolveReportsResponse> ResolveReports(chain::Context& ctx,
                                                       const v1::MsgResolveReports& msg) const;
  Result<v1::MsgUpdateOperatorsResponse> UpdateOperators(chain::Context& ctx,
                                                         const v1::MsgUpdateOperators& msg) const;
  Result<v1::MsgUpdateParamsResponse> UpdateParams(chain::Context& ctx,
                                                   const v1::MsgUpdateParams& msg) const;

 private:
  // Handlers are const, so they can call nothing but const keeper methods.
  Keeper keeper_;
};

}  // namespace korvel::moderation
