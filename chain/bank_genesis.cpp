/*
 * Reads the bank's starting balances from JSON, checks them, funds the accounts, and writes the
 * stored state back out in the same shape. Validation and import share one parser, so import
 * refuses whatever validation refuses, and no account is funded until the whole document has
 * parsed. A supply in the document serves only as a check against the balances; import passes on
 * just the balances. Export walks the store by key prefix, balances first and then supply.
 */
#include <map>

#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "chain/bank.h"
#include "chain/bank_keys.h"
#include "chain/store.h"
#include "util/quote.h"

namespace korvel::chain {

using namespace bank_keys;
using Json = nlohmann::ordered_json;

namespace {

struct BankGenesis {
  std::vector<std::pair<Bytes, Coins>> balances;
  std::optional<Coins> supply;  // absent or empty: worked out from the balances
};

// Zero or negative amounts and repeated denominations are refused by Coins::make, whose error
// comes back with the place in the document put before it.
Result<Coins> coinsFromJson(const Json& list, std::string_view where) {
  if (!list.is_array()) return failf("{}: coins must be a list", where);
  std::vector<Coin> coins;
  for (const auto& c : list) {
    if (!c.is_object() || !c.contains("denom") || !c.contains("amount") ||
        !c["denom"].is_string() || !c["amount"].is_string()) {
      return failf("{}: a coin needs a denom and an amount as strings", where);
    }
    auto amount = math::Int::fromString(c["amount"].get<std::string>());
    if (!amount) {
      return failf("{}: amount {}: {}", where, quote(c["amount"].get<std::string>()),
                   amount.error().text());
    }
    coins.push_back(Coin{c["denom"].get<std::string>(), *amount});
  }
  auto out = Coins::make(std::move(coins));
  if (!out) return failf("{}: {}", where, out.error().text());
  return out;
}

// Amounts go out as text, the form coinsFromJson requires, so a large integer keeps its digits in
// readers that hold JSON numbers as doubles.
Json coinsToJson(const Coins& coins) {
  Json out = Json::array();
  for (const auto& c : coins.items()) {
    out.push_back(Json{{"denom", c.denom}, {"amount", c.amount.toString()}});
  }
  return out;
}

Result<BankGenesis> parseBankGenesis(std::string_view text) {
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object, so the
  // next line refuses syntax errors too.
  auto doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return fail("bank genesis: not a JSON object");
  BankGenesis g;
  // Keyed by the decoded bytes rather than the text, so two spellings of one address still count
  // as a duplicate.
  std::map<Bytes, bool> seen;
  if (doc.contains("balances")) {
    if (!doc["balances"].is_array()) return fail("bank genesis: balances must be a list");
    for (size_t i = 0; i < doc["balances"].size(); ++i) {
      const auto& b = doc["balances"][i];
      std::string where = fmt::format("bank genesis: balances[{}]", i);
      if (!b.is_object() || !b.contains("address") || !b["address"].is_string()) {
        return failf("{}: address is required", where);
      }
      auto address = accAddressFromBech32(b["address"].get<std::string>());
      if (!address) return failf("{}: {}", where, address.error().text());
      if (seen.contains(*address)) {
        return failf("{}: duplicate balance for address {}", where, b["address"].get<std::string>());
      }
      seen[*address] = true;
      // A missing coins field counts as an empty list, so an entry with only an address is
      // accepted.
      auto coins = coinsFromJson(b.value("coins", Json::array()), where);
      if (!coins) return fail(coins.error());
      g.balances.emplace_back(*address, *coins);
    }
  }
  if (doc.contains("supply")) {
    auto supply = coinsFromJson(doc["supply"], "bank genesis: supply");
    if (!supply) return fail(supply.error());
    if (!supply->empty()) g.supply = *supply;
  }
  if (g.supply) {
    Coins sum;
    for (const auto& [_, coins] : g.balances) sum = sum.add(coins);
    // Balances of 60akvl and 40akvl match a supply of 100akvl; a supply of 90akvl is refused, as
    // is one that lacks a denomination the balances hold.
    if (!(sum == *g.supply)) {
      return failf("bank genesis: supply {} differs from the balances' sum {}",
                   g.supply->toString(), sum.toString());
    }
  }
  return g;
}

}  // namespace

Result<void> BankKeeper::validateGenesis(std::string_view json) {
  auto g = parseBankGenesis(json);
  if (!g) return fail(g.error());
  return {};
}

Result<void> BankKeeper::initGenesis(const Context& ctx, std::string_view json) {
  auto g = parseBankGenesis(json);
  if (!g) return fail(g.error());
  for (const auto& [address, coins] : g->balances) {
    if (auto r = fundAccount(ctx, address, coins); !r) return r;
  }
  return {};
}

std::string BankKeeper::exportGenesis(const Context& ctx) const {
  Json balances = Json::array();
  const Bytes prefix{kBalancePrefix};
  std::optional<Bytes> current;
  for (auto it = prefixIterator(ctx.store(key_), prefix); it->valid(); it->next()) {
    BytesView key = it->key();
    // A key must hold the prefix, the length byte and the full address; with a length byte of 20
    // that is at least 22 bytes.
    if (key.size() < 2 || key.size() < 2u + key[1]) continue;
    Bytes address(key.begin() + 2, key.begin() + 2 + key[1]);
    // Keys of one account sit side by side, one per denomination, so comparing with the last
    // address is enough to export each account once.
    if (current && equal(*current, address)) continue;
    current = address;
    Coins coins = GetAllBalances(ctx, address);
    if (coins.empty()) continue;
    balances.push_back(Json{{"address", accAddressToBech32(address)},
                            {"coins", coinsToJson(coins)}});
  }
  Json supplyJson = Json::array();
  const Bytes supplyPrefix{kSupplyPrefix};
  for (auto it = prefixIterator(ctx.store(key_), supplyPrefix); it->valid(); it->next()) {
    supplyJson.push_back(Json{{"denom", std::string(asChars(it->key().subspan(1)))},
                              {"amount", readAmount(Bytes(it->value().begin(), it->value().end()))
                                             .toString()}});
  }
  return Json{{"balances", balances}, {"supply", supplyJson}}.dump();
}

}  // namespace korvel::chain
