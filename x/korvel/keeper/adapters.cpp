/*
 * Connects the moderation module's service interfaces to the storage, bank and multisig keepers.
 * Each method passes its arguments on unchanged and returns the keeper's answer as it is, so
 * checks and error texts belong to the keepers. The adapters hold no state beyond a reference to
 * their keeper.
 */
#include "x/korvel/keeper/adapters.h"

#include "x/storage/keeper/deals/governance_delete.h"

namespace korvel::moderation {

// Unlike its neighbours, this calls a free function of the storage module and hands it the keeper;
// the qualified name also keeps the call from resolving to this method itself.
Result<void> StorageKeeperAdapter::DeleteIntentForGovernance(const chain::Context& ctx,
                                                             std::string_view intentId) const {
  return storage::DeleteIntentForGovernance(keeper_, ctx, intentId);
}

std::optional<storage::v1::Intent> StorageKeeperAdapter::GetIntent(
    const chain::Context& ctx, std::string_view intentId) const {
  return keeper_.GetIntent(ctx, intentId);
}

// fn goes straight to the keeper, so its stop answer works as the interface describes.
Result<void> StorageKeeperAdapter::IterateIntentReceipts(
    const chain::Context& ctx, std::string_view intentId,
    const std::function<bool(const storage::v1::MinerReceipt&)>& fn) const {
  return keeper_.IterateIntentReceipts(ctx, intentId, fn);
}

Result<void> StorageKeeperAdapter::SetIntent(const chain::Context& ctx,
                                             const storage::v1::Intent& intent) const {
  return keeper_.SetIntent(ctx, intent);
}

// Callable on a const adapter even though bank_ refers to a non-const keeper, because constness
// does not pass through a reference member.
Result<void> BankKeeperAdapter::BurnCoins(const chain::Context& ctx, std::string_view module,
                                          const chain::Coins& coins) const {
  return bank_.BurnCoins(ctx, module, coins);
}

// The account is given as raw address bytes and the module by name; the reverse transfer below
// swaps their order.
Result<void> BankKeeperAdapter::SendCoinsFromAccountToModule(const chain::Context& ctx,
                                                             BytesView sender,
                                                             std::string_view module,
                                                             const chain::Coins& coins) const {
  return bank_.SendCoinsFromAccountToModule(ctx, sender, module, coins);
}

Result<void> BankKeeperAdapter::SendCoinsFromModuleToAccount(const chain::Context& ctx,
                                                             std::string_view module,
                                                             BytesView recipient,
                                                             const chain::Coins& coins) const {
  return bank_.SendCoinsFromModuleToAccount(ctx, module, recipient, coins);
}

bool MultisigKeeperAdapter::HasWalletAddress(const chain::Context& ctx,
                                             std::string_view address) const {
  return keeper_.HasWalletAddress(ctx, address);
}

// The answer type belongs to the multisig module and is not translated here.
multisig::WalletMembersAnswer MultisigKeeperAdapter::WalletMembers(
    const chain::Context& ctx, std::string_view address) const {
  return keeper_.WalletMembers(ctx, address);
}

}  // namespace korvel::moderation
