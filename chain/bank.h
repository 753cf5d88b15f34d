#pragma once
// Balances, supply, and coin moves between accounts and module accounts. Every move either
// happens whole or leaves the store as it was.

#include <string_view>

#include "chain/accounts.h"
#include "chain/codec.h"
#include "chain/coins.h"
#include "chain/context.h"
#include "chain/router.h"

namespace korvel::chain {

class BankKeeper {
 public:
  BankKeeper(const StoreKey& key, const AccountKeeper& accounts) : key_(key), accounts_(accounts) {}

  Coin GetBalance(const Context& ctx, BytesView address, std::string_view denom) const;
  Coins GetAllBalances(const Context& ctx, BytesView address) const;
  Coin GetSupply(const Context& ctx, std::string_view denom) const;

  // Insufficient funds: kErrInsufficientFunds wrapped "spendable balance <have> is smaller
  // than <want>". Unknown module accounts: kErrUnknownAddress; a module without the mint or
  // burn permission: kErrUnauthorized. An empty coin list moves nothing and succeeds.
  Result<void> SendCoins(const Context& ctx, BytesView from, BytesView to, const Coins& coins);
  Result<void> SendCoinsFromAccountToModule(const Context& ctx, BytesView from,
                                            std::string_view module, const Coins& coins);
  Result<void> SendCoinsFromModuleToAccount(const Context& ctx, std::string_view module,
                                            BytesView to, const Coins& coins);
  Result<void> SendCoinsFromModuleToModule(const Context& ctx, std::string_view from,
                                           std::string_view to, const Coins& coins);
  Result<void> MintCoins(const Context& ctx, std::string_view module, const Coins& coins);
  Result<void> BurnCoins(const Context& ctx, std::string_view module, const Coins& coins);

  // Genesis and test funding: new coins straight into an account, counted in the supply.
  Result<void> fundAccount(const Context& ctx, BytesView address, const Coins& coins);

  // The bank section of the app state: {"balances":[{"address","coins":[{"denom","amount"}]}],
  // "supply":[...]}. Import credits each balance into the supply and refuses a non-empty supply
  // that differs from the balances' sum; export lists balances in store order and the supply.
  static Result<void> validateGenesis(std::string_view json);
  Result<void> initGenesis(const Context& ctx, std::string_view json);
  std::string exportGenesis(const Context& ctx) const;

  // MsgSend (signer from_address) and the balance query.
  void registerInterfaces(InterfaceRegistry& registry) const;
  void registerServices(Configurator& cfg);

 private:
  Result<const ModuleAccount*> module(std::string_view name) const;
  Result<void> transfer(const Context& ctx, BytesView from, BytesView to, const Coins& coins);
  void setBalance(const Context& ctx, BytesView address, const Coin& c) const;
  void setSupply(const Context& ctx, const Coin& c) const;

  const StoreKey& key_;
  const AccountKeeper& accounts_;
};

inline const RegisteredError kErrUnknownAddress = registerError("sdk", 9, "unknown address", 3);

}  // namespace korvel::chain
