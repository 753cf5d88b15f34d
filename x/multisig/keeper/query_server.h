#pragma once
// The multisig queries, over a copy of the keeper, on read-only contexts.

#include "chain/context.h"
#include "korvel/multisig/v1/query.pb.h"
#include "util/error.h"
#include "x/multisig/keeper/keeper.h"

namespace korvel::multisig {

class QueryServer {
 public:
  explicit QueryServer(Keeper keeper) : keeper_(std::move(keeper)) {}

  // Never fails.
  Result<v1::QueryParamsResponse> Params(const chain::Context& ctx,
                                         const v1::QueryParamsRequest& req) const;
  // By id, else by wallet address; neither is 1301.
  Result<v1::QueryWalletResponse> Wallet(const chain::Context& ctx,
                                         const v1::QueryWalletRequest& req) const;
  Result<v1::QueryProposalResponse> Proposal(const chain::Context& ctx,
                                             const v1::QueryProposalRequest& req) const;
  // Never fails; by wallet id.
  Result<v1::QueryWalletsByMemberResponse> WalletsByMember(
      const chain::Context& ctx, const v1::QueryWalletsByMemberRequest& req) const;

 private:
  Keeper keeper_;
};

}  // namespace korvel::multisig
