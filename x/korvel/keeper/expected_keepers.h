/*
 * Defines abstract interfaces for the storage, bank and multisig operations that moderation calls,
 * so its code need not depend on the keeper classes. Each call takes the chain context as an
 * argument instead of keeping it in the service. The methods are const even where they delete,
 * burn or write: const here covers the service object, not the chain state.
 */
#pragma once
// The narrow services the moderation module holds of other modules. The host wires them to
// the real keepers (adapters.h); a test may put a failing double in their place.

#include <functional>
#include <optional>
#include <string_view>

#include "chain/coins.h"
#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/multisig/types/wallet_members.h"

namespace korvel::moderation {

// The intent operations. Changes and iteration report failure through Result, which the caller has
// to check.
class StorageKeeper {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to the interface.
  virtual ~StorageKeeper() = default;
  virtual Result<void> DeleteIntentForGovernance(const chain::Context& ctx,
                                                 std::string_view intentId) const = 0;
  // An empty optional is the only negative answer; there is no separate way to report a failed
  // read.
  virtual std::optional<storage::v1::Intent> GetIntent(const chain::Context& ctx,
                                                       std::string_view intentId) const = 0;
  // The callback answers true to stop.
  virtual Result<void> IterateIntentReceipts(
      const chain::Context& ctx, std::string_view intentId,
      const std::function<bool(const storage::v1::MinerReceipt&)>& fn) const = 0;
  virtual Result<void> SetIntent(const chain::Context& ctx,
                                 const storage::v1::Intent& intent) const = 0;
};

// Coin movements between accounts and modules, and burning. Modules are named by text and accounts
// given as address bytes.
class BankKeeper {
 public:
  virtual ~BankKeeper() = default;
  virtual Result<void> BurnCoins(const chain::Context& ctx, std::string_view module,
                                 const chain::Coins& coins) const = 0;
  virtual Result<void> SendCoinsFromAccountToModule(const chain::Context& ctx, BytesView sender,
                                                    std::string_view module,
                                                    const chain::Coins& coins) const = 0;
  virtual Result<void> SendCoinsFromModuleToAccount(const chain::Context& ctx,
                                                    std::string_view module, BytesView recipient,
                                                    const chain::Coins& coins) const = 0;
};

// Questions about multisig wallets, with the address passed as text and not as bytes.
class MultisigKeeper {
 public:
  virtual ~MultisigKeeper() = default;
  // A plain bool, so an implementation cannot tell the caller about an error.
  virtual bool HasWalletAddress(const chain::Context& ctx, std::string_view address) const = 0;
  virtual multisig::WalletMembersAnswer WalletMembers(const chain::Context& ctx,
                                                      std::string_view address) const = 0;
};

}  // namespace korvel::moderation
