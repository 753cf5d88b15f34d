#pragma once
// The multisig message handlers, each over its own copy of the keeper. Every check runs in a
// fixed order and the first failure ends the message; the host discards a failed message's
// writes.

#include "chain/context.h"
#include "korvel/multisig/v1/tx.pb.h"
#include "util/error.h"
#include "x/multisig/keeper/keeper.h"

namespace korvel::multisig {

class MsgServer {
 public:
  explicit MsgServer(Keeper keeper) : keeper_(std::move(keeper)) {}

  Result<v1::MsgCreateWalletResponse> CreateWallet(chain::Context& ctx,
                                                   const v1::MsgCreateWallet& msg) const;
  Result<v1::MsgProposeResponse> Propose(chain::Context& ctx, const v1::MsgPropose& msg) const;
  Result<v1::MsgApproveResponse> Approve(chain::Context& ctx, const v1::MsgApprove& msg) const;
  // Marks the proposal executed before its messages run, so a message that reaches the same
  // proposal again finds it no longer pending.
  Result<v1::MsgExecuteResponse> Execute(chain::Context& ctx, const v1::MsgExecute& msg) const;
  Result<v1::MsgCancelResponse> Cancel(chain::Context& ctx, const v1::MsgCancel& msg) const;

 private:
  Keeper keeper_;
};

}  // namespace korvel::multisig
