// Genesis import and export. Import writes through the same operations as the handlers, so
// the member and address indexes are written per wallet and the closing index step writes the
// count and the ready marker.

#include "chain/store.h"
#include "x/multisig/keeper/keeper.h"
#include "x/multisig/keeper/keys.h"

namespace korvel::multisig {

Result<void> Keeper::InitGenesis(const chain::Context& ctx, const v1::GenesisState& state) const {
  v1::Params params = state.params();
  if (params.authority().empty()) params.set_authority(authority_);
  if (auto r = SetParams(ctx, params); !r) return r;
  for (const auto& wallet : state.wallets()) {
    if (auto r = SetWallet(ctx, wallet); !r) return r;
  }
  for (const auto& proposal : state.proposals()) {
    if (auto r = SetProposal(ctx, proposal); !r) return r;
  }
  return EnsureWalletIndexes(ctx);
}

v1::GenesisState Keeper::ExportGenesis(const chain::Context& ctx) const {
  v1::GenesisState state;
  *state.mutable_params() = GetParams(ctx);
  IterateWallets(ctx, [&state](const v1::Wallet& w) {
    *state.add_wallets() = w;
    return false;
  });
  for (auto it = chain::prefixIterator(store(ctx), singletonKey(kProposalPrefix)); it->valid();
       it->next()) {
    v1::Proposal p;
    if (chain::unmarshal(it->value(), p)) *state.add_proposals() = std::move(p);
  }
  return state;
}

}  // namespace korvel::multisig
