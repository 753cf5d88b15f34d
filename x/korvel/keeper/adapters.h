/*
 * Declares one adapter for each service interface of the moderation module, each wrapping a keeper
 * that lives elsewhere. Calls arrive through the interface and go on to the wrapped keeper. The
 * adapters store references and own nothing, so the keepers must outlive them.
 */
#pragma once
// The moderation module's services over the real keepers, as the host wires them.

#include "chain/bank.h"
#include "x/korvel/keeper/expected_keepers.h"
#include "x/multisig/keeper/keeper.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::moderation {

// Narrows the storage keeper to the four intent operations that the interface names; a further
// operation has to be added to the interface first.
class StorageKeeperAdapter final : public StorageKeeper {
 public:
  explicit StorageKeeperAdapter(const storage::Keeper& keeper) : keeper_(keeper) {}
  Result<void> DeleteIntentForGovernance(const chain::Context& ctx,
                                         std::string_view intentId) const override;
  std::optional<storage::v1::Intent> GetIntent(const chain::Context& ctx,
                                               std::string_view intentId) const override;
  Result<void> IterateIntentReceipts(
      const chain::Context& ctx, std::string_view intentId,
      const std::function<bool(const storage::v1::MinerReceipt&)>& fn) const override;
  Result<void> SetIntent(const chain::Context& ctx,
                         const storage::v1::Intent& intent) const override;

 private:
  // A const reference suffices even for SetIntent, so writing an intent does not need a mutable
  // keeper object.
  const storage::Keeper& keeper_;
};

// Within this namespace plain BankKeeper is the module's own interface, so the wrapped keeper has
// to be written chain::BankKeeper.
class BankKeeperAdapter final : public BankKeeper {
 public:
  explicit BankKeeperAdapter(chain::BankKeeper& bank) : bank_(bank) {}
  Result<void> BurnCoins(const chain::Context& ctx, std::string_view module,
                         const chain::Coins& coins) const override;
  Result<void> SendCoinsFromAccountToModule(const chain::Context& ctx, BytesView sender,
                                            std::string_view module,
                                            const chain::Coins& coins) const override;
  Result<void> SendCoinsFromModuleToAccount(const chain::Context& ctx, std::string_view module,
                                            BytesView recipient,
                                            const chain::Coins& coins) const override;

 private:
  // Non-const, unlike the references in the other two adapters, so the constructor cannot take a
  // const bank.
  chain::BankKeeper& bank_;
};

// Offers only lookups by wallet address and returns the multisig module's own answer type.
class MultisigKeeperAdapter final : public MultisigKeeper {
 public:
  explicit MultisigKeeperAdapter(const multisig::Keeper& keeper) : keeper_(keeper) {}
  bool HasWalletAddress(const chain::Context& ctx, std::string_view address) const override;
  multisig::WalletMembersAnswer WalletMembers(const chain::Context& ctx,
                                              std::string_view address) const override;

 private:
  const multisig::Keeper& keeper_;
};

}  // namespace korvel::moderation
