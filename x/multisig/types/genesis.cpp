/*
 * Checks a genesis state rule by rule and stops at the first failure. Validate takes the
 * parameters first, then the wallet count, the wallets in order, the per-member cap and last the
 * proposals. The wallet loop also fills an index by id and a count of memberships; the proposals
 * need the finished index and the cap needs the finished count, so the wallets must come before
 * both. Failures name a record by its position until its id is known to be non-empty and unique,
 * and by the id afterwards.
 */
#include "x/multisig/types/genesis.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chain/address.h"
#include "util/quote.h"
#include "x/multisig/types/limits.h"
#include "x/multisig/types/params.h"
#include "x/multisig/types/wallet_rules.h"

namespace korvel::multisig {

namespace {

Result<void> validateWallet(const v1::Wallet& w, size_t index, uint32_t maxMembers,
                            std::set<std::string, std::less<>>& seenIds) {
  if (w.wallet_id().empty()) return failf("wallet {}: empty wallet_id", index);
  if (!seenIds.insert(w.wallet_id()).second) {
    return failf("wallet {}: duplicate wallet_id {}", index, w.wallet_id());
  }
  const auto count = static_cast<uint64_t>(w.members_size());
  // This range is fixed and separate from max_members below: 17 members fail here even with
  // max_members 30, while 3 members pass here and fail below when max_members is 2.
  if (count < kGenesisMinMembers || count > kGenesisMaxMembers) {
    return failf("wallet {}: requires between {} and {} members, got {}", w.wallet_id(),
                 kGenesisMinMembers, kGenesisMaxMembers, count);
  }
  if (count > maxMembers) {
    return failf("wallet {}: {} members exceeds max_members {}", w.wallet_id(), count, maxMembers);
  }
  // Canonical text only: membership, approvals and the per-member cap compare texts.
  for (const auto& member : w.members()) {
    if (auto addr = chain::canonicalAccAddressFromBech32(member); !addr) {
      return fail(
          wrapWith(addr.error(), fmt::format("wallet {}: invalid member address {}: {}",
                                             w.wallet_id(), quote(member), addr.error().text())));
    }
  }
  // A loop of its own after the address loop, so a malformed member is reported ahead of a
  // duplicate standing before it. The views point into w, which outlives the set.
  std::set<std::string_view> seenMembers;
  for (const auto& member : w.members()) {
    if (!seenMembers.insert(member).second) {
      return failf("wallet {}: duplicate member {}", w.wallet_id(), member);
    }
  }
  if (auto r = ValidateThreshold(w.threshold(), count); !r) {
    return fail(wrapf(r.error(), "wallet {}", w.wallet_id()));
  }
  return {};
}

Result<void> validateProposal(const v1::Proposal& p, size_t index,
                              const std::map<std::string, const v1::Wallet*, std::less<>>& wallets,
                              std::set<std::string, std::less<>>& seenIds) {
  if (p.proposal_id().empty()) return failf("proposal {}: empty proposal_id", index);
  if (!seenIds.insert(p.proposal_id()).second) {
    return failf("proposal {}: duplicate proposal_id {}", index, p.proposal_id());
  }
  if (!IsKnownProposalStatus(p.status())) {
    return failf("proposal {}: unknown status {}", p.proposal_id(), quote(p.status()));
  }
  auto it = wallets.find(p.wallet_id());
  if (it == wallets.end()) {
    return failf("proposal {}: references wallet {} not present in genesis", p.proposal_id(),
                 quote(p.wallet_id()));
  }
  const v1::Wallet& w = *it->second;
  // An empty proposer passes here for any status; a proposer that is given must be a member
  // whatever the status.
  if (!p.proposer().empty() && !IsWalletMember(w, p.proposer())) {
    return failf("proposal {}: proposer {} is not a member of wallet {}", p.proposal_id(),
                 p.proposer(), w.wallet_id());
  }
  // Approvals of executed and cancelled proposals are not checked, so they may name accounts
  // outside the wallet.
  if (p.status() != kStatusPending) return {};
  // The first approval can stand in for a missing proposer, and an empty text there counts as
  // none. The emptiness test on the list guards the read of approvals(0).
  if (p.proposer().empty() && (p.approvals().empty() || p.approvals(0).empty())) {
    return failf(
        "proposal {}: pending proposal has neither a proposer nor an approval; nobody could "
        "cancel it and its nonce slot would stay occupied",
        p.proposal_id());
  }
  for (const auto& approval : p.approvals()) {
    if (!IsWalletMember(w, approval)) {
      return failf(
          "proposal {}: approval {} is not a member of wallet {}; the pending proposal could "
          "neither be executed nor cancelled",
          p.proposal_id(), approval, w.wallet_id());
    }
  }
  return {};
}

}  // namespace

v1::GenesisState DefaultGenesis() {
  v1::GenesisState state;
  *state.mutable_params() = DefaultParams();
  return state;
}

Result<void> ValidateThreshold(uint32_t threshold, uint64_t signerCount) {
  // With a signer count of 1 no threshold passes, since 2 is already above it.
  if (threshold < kGenesisMinThreshold || threshold > signerCount) {
    return failf("threshold must be between {} and the signer count ({})", kGenesisMinThreshold,
                 signerCount);
  }
  return {};
}

Result<void> Validate(const v1::GenesisState& state) {
  if (auto r = Validate(state.params()); !r) return r;
  const auto walletCount = static_cast<uint64_t>(state.wallets_size());
  // Checked before the loop, so an oversized list is refused without looking at a wallet.
  if (walletCount > kMaxWallets) {
    return failf("genesis holds {} wallets, above the registry cap of {}", walletCount,
                 kMaxWallets);
  }
  std::set<std::string, std::less<>> walletIds;
  // The keys are copies, but the pointers here and the views in memberships refer into state,
  // which has to outlive them.
  std::map<std::string, const v1::Wallet*, std::less<>> wallets;
  std::map<std::string_view, uint64_t> memberships;
  for (int i = 0; i < state.wallets_size(); ++i) {
    const v1::Wallet& w = state.wallets(i);
    if (auto r = validateWallet(w, static_cast<size_t>(i), state.params().max_members(), walletIds);
        !r) {
      return r;
    }
    wallets.emplace(w.wallet_id(), &w);
    // Reached after validateWallet has refused duplicates, so a wallet adds at most one to an
    // account's count.
    for (const auto& member : w.members()) ++memberships[member];
  }
  std::vector<std::string> offenders;
  for (const auto& [member, count] : memberships) {
    if (count > kMaxWalletsPerMember) {
      offenders.push_back(fmt::format("member {} ({} wallets)", member, count));
    }
  }
  if (!offenders.empty()) {
    // Sorted by entry text, so one genesis reports the same account on each run.
    std::sort(offenders.begin(), offenders.end());
    return failf("genesis puts an account in more wallets than the per-member cap of {}: {}",
                 kMaxWalletsPerMember, offenders.front());
  }
  std::set<std::string, std::less<>> proposalIds;
  for (int i = 0; i < state.proposals_size(); ++i) {
    if (auto r = validateProposal(state.proposals(i), static_cast<size_t>(i), wallets, proposalIds);
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace korvel::multisig
