/*
 * Answers the module's four queries by reading through the keeper and moving what it finds into a
 * protobuf response. The two single-record lookups turn a missing record into a multisig error.
 * The parameter and member queries have no failure path and answer with whatever the keeper
 * returns, an empty list included.
 */
#include "x/multisig/keeper/query_server.h"

#include "x/multisig/types/errors.h"

namespace korvel::multisig {

Result<v1::QueryParamsResponse> QueryServer::Params(const chain::Context& ctx,
                                                    const v1::QueryParamsRequest&) const {
  v1::QueryParamsResponse resp;
  *resp.mutable_params() = keeper_.GetParams(ctx);
  return resp;
}

Result<v1::QueryWalletResponse> QueryServer::Wallet(const chain::Context& ctx,
                                                    const v1::QueryWalletRequest& req) const {
  auto wallet = keeper_.GetWallet(ctx, req.wallet_id());
  // The id is tried first, so a text that matches one wallet's id and another's address yields the
  // wallet with that id.
  if (!wallet) wallet = keeper_.walletByAddress(ctx, req.wallet_id());
  if (!wallet) return fail(ErrWalletNotFound);
  v1::QueryWalletResponse resp;
  *resp.mutable_wallet() = std::move(*wallet);
  return resp;
}

Result<v1::QueryProposalResponse> QueryServer::Proposal(const chain::Context& ctx,
                                                        const v1::QueryProposalRequest& req) const {
  auto proposal = keeper_.GetProposal(ctx, req.proposal_id());
  if (!proposal) return fail(chain::wrap(ErrInvalidRequest, "proposal not found"));
  v1::QueryProposalResponse resp;
  *resp.mutable_proposal() = std::move(*proposal);
  return resp;
}

Result<v1::QueryWalletsByMemberResponse> QueryServer::WalletsByMember(
    const chain::Context& ctx, const v1::QueryWalletsByMemberRequest& req) const {
  v1::QueryWalletsByMemberResponse resp;
  for (auto& w : keeper_.WalletsByMember(ctx, req.member())) *resp.add_wallets() = std::move(w);
  return resp;
}

}  // namespace korvel::multisig
