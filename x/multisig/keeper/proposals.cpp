// Propose, approve, execute and cancel. A wallet's proposal id is fixed by its nonce, so a
// wallet has one live proposal at a time; executing or cancelling raises the nonce.

#include <algorithm>

#include "x/multisig/keeper/msg_server.h"
#include "x/multisig/types/errors.h"
#include "x/multisig/types/wallet_rules.h"

namespace korvel::multisig {

namespace {

// The proposal, pending, with its wallet: the first three checks of approve, execute and
// cancel.
struct PendingProposal {
  v1::Proposal proposal;
  v1::Wallet wallet;
};

Result<PendingProposal> loadPending(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view proposalId) {
  auto proposal = keeper.GetProposal(ctx, proposalId);
  if (!proposal) return fail(chain::wrap(ErrInvalidRequest, "proposal not found"));
  if (proposal->status() != kStatusPending) return fail(ErrProposalNotPending);
  auto wallet = keeper.GetWallet(ctx, proposal->wallet_id());
  if (!wallet) return fail(ErrWalletNotFound);
  return PendingProposal{std::move(*proposal), std::move(*wallet)};
}

// The nonce raise re-reads the wallet: the executed messages may have written it.
Result<void> raiseNonce(const Keeper& keeper, const chain::Context& ctx, v1::Wallet wallet) {
  if (auto current = keeper.GetWallet(ctx, wallet.wallet_id())) wallet = std::move(*current);
  wallet.set_nonce(wallet.nonce() + 1);
  return keeper.SetWallet(ctx, wallet);
}

}  // namespace

Result<v1::MsgProposeResponse> MsgServer::Propose(chain::Context& ctx,
                                                  const v1::MsgPropose& msg) const {
  auto wallet = keeper_.GetWallet(ctx, msg.wallet_id());
  if (!wallet) return fail(ErrWalletNotFound);
  if (!IsWalletMember(*wallet, msg.proposer())) return fail(ErrNotMember);
  if (msg.messages().empty()) {
    return fail(chain::wrap(ErrInvalidRequest, "at least one message is required"));
  }
  // Another wallet's proposal under the computed id (a ground collision) moves this one on to
  // the next candidate, so no stranger can take a wallet's slot; its own proposal, of any
  // status, still refuses.
  std::string id;
  for (uint64_t attempt = 0;; ++attempt) {
    id = ProposalIDCandidate(wallet->wallet_id(), wallet->nonce(), attempt);
    auto existing = keeper_.GetProposal(ctx, id);
    if (!existing) break;
    if (existing->wallet_id() == wallet->wallet_id()) {
      return fail(chain::wrap(ErrInvalidRequest, "proposal already exists"));
    }
  }
  v1::Proposal p;
  p.set_proposal_id(id);
  p.set_wallet_id(wallet->wallet_id());
  p.set_wallet_nonce(wallet->nonce());
  *p.mutable_messages() = msg.messages();
  p.add_approvals(msg.proposer());
  p.set_status(std::string(kStatusPending));
  p.set_created_at_unix(ctx.blockTimeUnix());
  p.set_executed_at_unix(0);
  p.set_proposer(msg.proposer());
  if (auto r = keeper_.SetProposal(ctx, p); !r) return fail(r.error());
  v1::MsgProposeResponse resp;
  resp.set_proposal_id(id);
  return resp;
}

Result<v1::MsgApproveResponse> MsgServer::Approve(chain::Context& ctx,
                                                  const v1::MsgApprove& msg) const {
  auto loaded = loadPending(keeper_, ctx, msg.proposal_id());
  if (!loaded) return fail(loaded.error());
  auto& [proposal, wallet] = *loaded;
  if (!IsWalletMember(wallet, msg.member())) return fail(ErrNotMember);
  const auto& approvals = proposal.approvals();
  if (std::find(approvals.begin(), approvals.end(), msg.member()) == approvals.end()) {
    proposal.add_approvals(msg.member());
  }
  if (auto r = keeper_.SetProposal(ctx, proposal); !r) return fail(r.error());
  v1::MsgApproveResponse resp;
  resp.set_proposal_id(proposal.proposal_id());
  resp.set_approvals(static_cast<uint32_t>(proposal.approvals_size()));
  resp.set_threshold(wallet.threshold());
  return resp;
}

Result<v1::MsgExecuteResponse> MsgServer::Execute(chain::Context& ctx,
                                                  const v1::MsgExecute& msg) const {
  auto loaded = loadPending(keeper_, ctx, msg.proposal_id());
  if (!loaded) return fail(loaded.error());
  auto& [proposal, wallet] = *loaded;
  if (static_cast<uint64_t>(proposal.approvals_size()) < wallet.threshold()) {
    return fail(ErrNotEnoughApprovals);
  }
  if (proposal.wallet_nonce() != wallet.nonce()) return fail(ErrNonceMismatch);
  // Executed before the messages run: a message that executes this proposal again is refused
  // as not pending instead of recursing. A failure discards this write with the rest.
  proposal.set_status(std::string(kStatusExecuted));
  proposal.set_executed_at_unix(ctx.blockTimeUnix());
  if (auto r = keeper_.SetProposal(ctx, proposal); !r) return fail(r.error());
  if (auto r = keeper_.ExecuteMessages(ctx, wallet, proposal.messages()); !r) {
    return fail(chain::wrapf(ErrInvalidRequest, "execute: {}", r.error().text()));
  }
  if (auto r = raiseNonce(keeper_, ctx, wallet); !r) return fail(r.error());
  ctx.events().emit("korvel.multisig.execute",
                    {{"proposal_id", proposal.proposal_id()}, {"wallet_id", wallet.wallet_id()}});
  v1::MsgExecuteResponse resp;
  resp.set_proposal_id(proposal.proposal_id());
  resp.set_status(std::string(kStatusExecuted));
  return resp;
}

Result<v1::MsgCancelResponse> MsgServer::Cancel(chain::Context& ctx,
                                                const v1::MsgCancel& msg) const {
  auto loaded = loadPending(keeper_, ctx, msg.proposal_id());
  if (!loaded) return fail(loaded.error());
  auto& [proposal, wallet] = *loaded;
  if (!IsWalletMember(wallet, msg.member())) return fail(ErrNotMember);
  std::string proposer = proposal.proposer();
  if (proposer.empty() && !proposal.approvals().empty()) proposer = proposal.approvals(0);
  if (msg.member() != proposer) {
    return fail(chain::wrapf(ErrUnauthorized, "signer {} did not propose {}", msg.member(),
                             proposal.proposal_id()));
  }
  proposal.set_status(std::string(kStatusCancelled));
  if (auto r = keeper_.SetProposal(ctx, proposal); !r) return fail(r.error());
  if (auto r = raiseNonce(keeper_, ctx, wallet); !r) return fail(r.error());
  v1::MsgCancelResponse resp;
  resp.set_proposal_id(proposal.proposal_id());
  resp.set_status(std::string(kStatusCancelled));
  return resp;
}

}  // namespace korvel::multisig
