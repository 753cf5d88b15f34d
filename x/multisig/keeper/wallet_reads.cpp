// Reads of wallets by address and by member, for other modules and the host.

#include "chain/store.h"
#include "x/multisig/keeper/keeper.h"
#include "x/multisig/keeper/keys.h"

namespace korvel::multisig {

std::optional<v1::Wallet> Keeper::WalletByAddress(const chain::Context& ctx,
                                                  std::string_view walletAddress) const {
  return walletByAddress(ctx, walletAddress);
}

bool Keeper::HasWalletAddress(const chain::Context& ctx, std::string_view walletAddress) const {
  return walletByAddress(ctx, walletAddress).has_value();
}

WalletMembersAnswer Keeper::WalletMembers(const chain::Context& ctx,
                                          std::string_view walletAddress) const {
  auto wallet = walletByAddress(ctx, walletAddress);
  // A default answer stands for no wallet; a found one carries true in its last field.
  if (!wallet) return {};
  return WalletMembersAnswer{
      {wallet->members().begin(), wallet->members().end()}, wallet->threshold(), true};
}

std::vector<v1::Wallet> Keeper::WalletsByMember(const chain::Context& ctx,
                                                std::string_view member) const {
  std::vector<v1::Wallet> out;
  // Index entries come back in key order, which gives wallets sorted by id; each value holds the
  // id to load.
  for (auto it = chain::prefixIterator(store(ctx), memberIndexPrefix(member)); it->valid();
       it->next()) {
    if (auto wallet = GetWallet(ctx, asChars(it->value()))) out.push_back(std::move(*wallet));
  }
  return out;
}

// The wallet living at this address wins. Failing that, candidates come from the member index, so
// a creator who is not a member of the wallet finds nothing here.
std::optional<v1::Wallet> Keeper::WalletEntity(const chain::Context& ctx,
                                               std::string_view address) const {
  // An empty text must stop here, or it could match a wallet whose creator is empty.
  if (address.empty()) return std::nullopt;
  if (auto wallet = walletByAddress(ctx, address)) return wallet;
  std::optional<v1::Wallet> best;
  for (auto& w : WalletsByMember(ctx, address)) {
    if (w.creator() != address || w.wallet_id().empty()) continue;
    // Keeps the smallest id by text order, so "w10" would win over "w2".
    if (!best || w.wallet_id() < best->wallet_id()) best = std::move(w);
  }
  return best;
}

}  // namespace korvel::multisig
