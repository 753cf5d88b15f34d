/*
 * Keeps balances and total supply in one store and moves, mints and burns coins between plain and
 * module accounts. The send methods turn module names into addresses and share a single transfer
 * routine. Changes are made in two passes: the first reads the store and computes all new amounts,
 * the second writes them. Minting, burning and funding change balance and supply by the same
 * amount, which keeps the supply in step with what accounts hold.
 */
#include "chain/bank.h"

#include "chain/address.h"
#include "chain/bank_keys.h"
#include "chain/errors.h"
#include "cosmos/bank/v1beta1/query.pb.h"
#include "cosmos/bank/v1beta1/tx.pb.h"

namespace korvel::chain {

using namespace bank_keys;


Coin BankKeeper::GetBalance(const Context& ctx, BytesView address, std::string_view denom) const {
  // setBalance keeps no entry for a zero amount, so the value handed to readAmount may be absent.
  return Coin{std::string(denom), readAmount(ctx.store(key_).get(balanceKey(address, denom)))};
}

Coins BankKeeper::GetAllBalances(const Context& ctx, BytesView address) const {
  std::vector<Coin> coins;
  Bytes prefix = accountPrefix(address);
  for (auto it = prefixIterator(ctx.store(key_), prefix); it->valid(); it->next()) {
    // A balance key is the account prefix followed by the denom, so what is left after the prefix
    // is the denom. It is copied into a string before the iterator moves on.
    auto denom = asChars(it->key().subspan(prefix.size()));
    coins.push_back(
        Coin{std::string(denom), readAmount(Bytes(it->value().begin(), it->value().end()))});
  }
  auto out = Coins::make(std::move(coins));
  return out ? *out : Coins{};
}

Coin BankKeeper::GetSupply(const Context& ctx, std::string_view denom) const {
  return Coin{std::string(denom), readAmount(ctx.store(key_).get(supplyKey(denom)))};
}

void BankKeeper::setBalance(const Context& ctx, BytesView address, const Coin& c) const {
  Bytes k = balanceKey(address, c.denom);
  // Removing the key instead of storing a zero keeps spent denoms out of GetAllBalances.
  if (c.amount.isZero()) {
    ctx.store(key_).remove(k);
  } else {
    ctx.store(key_).set(k, asBytes(c.amount.toString()));
  }
}

void BankKeeper::setSupply(const Context& ctx, const Coin& c) const {
  Bytes k = supplyKey(c.denom);
  // The same rule as for balances: a denom burned down to nothing leaves no supply entry.
  if (c.amount.isZero()) {
    ctx.store(key_).remove(k);
  } else {
    ctx.store(key_).set(k, asBytes(c.amount.toString()));
  }
}

Result<const ModuleAccount*> BankKeeper::module(std::string_view name) const {
  const auto* m = accounts_.moduleAccount(name);
  // Turning an unknown name into an error here means callers can use the pointer without a null
  // test once the Result holds.
  if (m == nullptr)
    return fail(wrapf(kErrUnknownAddress, "module account {} does not exist", name));
  return m;
}

Result<void> BankKeeper::transfer(const Context& ctx, BytesView from, BytesView to,
                                  const Coins& coins) {
  if (coins.empty()) return {};
  // Every new balance is worked out before anything is written, so a refusal or an amount
  // overflow leaves the store as it was.
  std::vector<Coin> fromAfter, toAfter;
  // Each coin is checked against the stored balance alone, so this relies on a denom appearing
  // once in the list. Two entries of 60 against a balance of 100 would each pass.
  for (const auto& c : coins.items()) {
    Coin have = GetBalance(ctx, from, c.denom);
    // The comparison must come before the subtraction below, which would otherwise go under zero.
    if (have.amount < c.amount) {
      return fail(wrapf(kErrInsufficientFunds, "spendable balance {} is smaller than {}",
                        have.toString(), c.toString()));
    }
    fromAfter.push_back(Coin{c.denom, have.amount - c.amount});
    // For a transfer to oneself, both sides would start from the same balance. With 100 held and
    // 30 sent they would come to 70 and 130, and writing the second would create 30 coins.
    if (!equal(from, to)) {
      toAfter.push_back(Coin{c.denom, GetBalance(ctx, to, c.denom).amount + c.amount});
    }
  }
  // This return comes after the loop so that a transfer to oneself still fails when the funds are
  // short. When they suffice, nothing is written and no event is emitted.
  if (equal(from, to)) return {};
  for (const auto& c : fromAfter) setBalance(ctx, from, c);
  for (const auto& c : toAfter) setBalance(ctx, to, c);
  ctx.events().emit("transfer", {{"recipient", accAddressToBech32(to)},
                                 {"sender", accAddressToBech32(from)},
                                 {"amount", coins.toString()}});
  return {};
}

Result<void> BankKeeper::SendCoins(const Context& ctx, BytesView from, BytesView to,
                                   const Coins& coins) {
  return transfer(ctx, from, to, coins);
}

Result<void> BankKeeper::SendCoinsFromAccountToModule(const Context& ctx, BytesView from,
                                                      std::string_view module, const Coins& coins) {
  // The parameter hides the method of the same name, hence this->.
  auto m = this->module(module);
  if (!m) return fail(m.error());
  return transfer(ctx, from, (*m)->address, coins);
}

Result<void> BankKeeper::SendCoinsFromModuleToAccount(const Context& ctx, std::string_view module,
                                                      BytesView to, const Coins& coins) {
  auto m = this->module(module);
  if (!m) return fail(m.error());
  return transfer(ctx, (*m)->address, to, coins);
}

Result<void> BankKeeper::SendCoinsFromModuleToModule(const Context& ctx, std::string_view from,
                                                     std::string_view to, const Coins& coins) {
  // Both names are resolved before any coins move, and an unknown sender is reported ahead of an
  // unknown recipient.
  auto a = module(from);
  if (!a) return fail(a.error());
  auto b = module(to);
  if (!b) return fail(b.error());
  return transfer(ctx, (*a)->address, (*b)->address, coins);
}

Result<void> BankKeeper::MintCoins(const Context& ctx, std::string_view module,
                                   const Coins& coins) {
  auto m = this->module(module);
  if (!m) return fail(m.error());
  // Permission is tested before the coins are looked at, so a module without it is refused even
  // for an empty list.
  if ((*m)->permissions.count(Permission::Minter) == 0) {
    return fail(wrapf(kErrUnauthorized,
                      "module account {} does not have permissions to mint tokens", module));
  }
  // fundAccount raises balance and supply but checks no permission and emits no event, so both are
  // handled here.
  if (auto r = fundAccount(ctx, (*m)->address, coins); !r) return r;
  if (!coins.empty()) {
    ctx.events().emit(
        "coinbase", {{"minter", accAddressToBech32((*m)->address)}, {"amount", coins.toString()}});
  }
  return {};
}

Result<void> BankKeeper::BurnCoins(const Context& ctx, std::string_view module,
                                   const Coins& coins) {
  auto m = this->module(module);
  if (!m) return fail(m.error());
  if ((*m)->permissions.count(Permission::Burner) == 0) {
    return fail(wrapf(kErrUnauthorized,
                      "module account {} does not have permissions to burn tokens", module));
  }
  // This comes after the permission test for the same reason as in MintCoins, and it skips the
  // event.
  if (coins.empty()) return {};
  std::vector<Coin> balances, supplies;
  for (const auto& c : coins.items()) {
    Coin have = GetBalance(ctx, (*m)->address, c.denom);
    if (have.amount < c.amount) {
      return fail(wrapf(kErrInsufficientFunds, "spendable balance {} is smaller than {}",
                        have.toString(), c.toString()));
    }
    balances.push_back(Coin{c.denom, have.amount - c.amount});
    // Nothing compares the supply with the amount first. The subtraction relies on the supply
    // being at least the module's balance, which holds as long as the two are changed together.
    supplies.push_back(Coin{c.denom, GetSupply(ctx, c.denom).amount - c.amount});
  }
  // Writing starts only after every coin has passed, so a shortage in the last denom leaves the
  // earlier ones unburned.
  for (const auto& c : balances) setBalance(ctx, (*m)->address, c);
  for (const auto& c : supplies) setSupply(ctx, c);
  ctx.events().emit("burn",
                    {{"burner", accAddressToBech32((*m)->address)}, {"amount", coins.toString()}});
  return {};
}

Result<void> BankKeeper::fundAccount(const Context& ctx, BytesView address, const Coins& coins) {
  std::vector<Coin> balances, supplies;
  for (const auto& c : coins.items()) {
    // Both sums start from stored values, so a denom listed twice would be credited only once: the
    // later write would replace the earlier one. All additions are done before the first write.
    balances.push_back(Coin{c.denom, GetBalance(ctx, address, c.denom).amount + c.amount});
    supplies.push_back(Coin{c.denom, GetSupply(ctx, c.denom).amount + c.amount});
  }
  for (const auto& c : balances) setBalance(ctx, address, c);
  for (const auto& c : supplies) setSupply(ctx, c);
  return {};
}

void BankKeeper::registerInterfaces(InterfaceRegistry& registry) const {
  // Names from_address as the field that holds the signer, so the sender has to sign.
  registry.registerMsg(cosmos::bank::v1beta1::MsgSend::default_instance(), {"from_address"});
}

void BankKeeper::registerServices(Configurator& cfg) {
  namespace bank = cosmos::bank::v1beta1;
  // The handlers registered here and below capture this, so the keeper must outlive their use.
  cfg.msgService("cosmos.bank.v1beta1.Msg")
      .method<bank::MsgSend, bank::MsgSendResponse>(
          "Send", [this](Context& ctx, const bank::MsgSend& m) -> Result<bank::MsgSendResponse> {
            auto from = accAddressFromBech32(m.from_address());
            if (!from) return fail(wrap(from.error(), "from address"));
            auto to = accAddressFromBech32(m.to_address());
            if (!to) return fail(wrap(to.error(), "to address"));
            auto coins = coinsFromProto(m.amount());
            if (!coins) return fail(coins.error());
            // transfer accepts an empty list as a success that does nothing, so a message without
            // coins has to be refused here.
            if (coins->empty()) return fail(wrap(kErrInvalidCoins, "no coins to send"));
            if (auto r = SendCoins(ctx, *from, *to, *coins); !r) return fail(r.error());
            return bank::MsgSendResponse{};
          });
  cfg.queryService("cosmos.bank.v1beta1.Query")
      .method<bank::QueryBalanceRequest, bank::QueryBalanceResponse>(
          "Balance",
          [this](const Context& ctx,
                 const bank::QueryBalanceRequest& q) -> Result<bank::QueryBalanceResponse> {
            auto addr = accAddressFromBech32(q.address());
            if (!addr) return fail(addr.error());
            // GetBalance builds a store key from whatever text it is given, so the denom is
            // checked first and a malformed one gives an error instead of a balance.
            if (auto r = validateDenom(q.denom()); !r) return fail(r.error());
            bank::QueryBalanceResponse resp;
            *resp.mutable_balance() = coinToProto(GetBalance(ctx, *addr, q.denom()));
            return resp;
          });
}

}  // namespace korvel::chain
