/*
 * Turns the auth section of a genesis document into stored accounts and back. Validation and
 * initialisation share one parser, which finishes the whole list before handing it over, so a bad
 * entry anywhere is reported before initialisation writes to the store. Export walks the stored
 * accounts and writes the four fields in the form the parser reads, with numbers as decimal
 * strings.
 */
#include <algorithm>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "chain/store.h"
#include "testing/devnet/node_accounts.h"
#include "util/hex.h"
#include "util/quote.h"

namespace korvel::testing {

namespace {

namespace auth = cosmos::auth::v1beta1;
using nlohmann::ordered_json;

// Accepts only a string that from_chars consumes to its last character: "42" gives 42, while "",
// "-1", "12x" and "18446744073709551616", one past the uint64 range, are refused. A JSON number is
// refused by its type.
Result<uint64_t> decimal(const ordered_json& value, std::string_view what) {
  if (!value.is_string()) return failf("{} must be a decimal string", what);
  const std::string& text = value.get_ref<const std::string&>();
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return failf("{} {} is not a decimal number", what, quote(text));
  }
  return n;
}

struct GenesisAccount {
  Bytes address;
  auth::BaseAccount account;
};

// A document without accounts, such as {}, is valid and yields an empty list. The first bad entry
// ends the parsing, and its index goes into the error.
Result<std::vector<GenesisAccount>> parseAccounts(std::string_view json) {
  auto doc = ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("auth genesis: not a JSON object");
  std::vector<GenesisAccount> out;
  if (!doc.contains("accounts")) return out;
  const auto& list = doc["accounts"];
  if (!list.is_array()) return fail("auth genesis: accounts must be a list");
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    auto context = [&](const Error& e) { return wrapf(e, "auth genesis: accounts[{}]", i); };
    if (!entry.is_object() || !entry.contains("address") || !entry["address"].is_string()) {
      return failf("auth genesis: accounts[{}]: address is required", i);
    }
    auto address = chain::accAddressFromBech32(entry["address"].get<std::string>());
    if (!address) return fail(context(address.error()));
    GenesisAccount a{*address, {}};
    // The text is rebuilt from the decoded bytes, so the account carries the encoder's spelling of
    // the address rather than the document's.
    a.account.set_address(chain::accAddressToBech32(*address));
    auto number = decimal(entry.value("account_number", ordered_json("0")), "account_number");
    if (!number) return fail(context(number.error()));
    a.account.set_account_number(*number);
    auto sequence = decimal(entry.value("sequence", ordered_json("0")), "sequence");
    if (!sequence) return fail(context(sequence.error()));
    a.account.set_sequence(*sequence);
    // Absent and empty both mean an account with no key yet; NodeAnte::admit records one with its
    // first admitted transaction.
    const std::string key = entry.value("public_key", std::string());
    if (!key.empty()) {
      auto raw = hexDecode(key);
      if (!raw || raw->size() != 33) {
        return failf("auth genesis: accounts[{}]: public_key must be 33 bytes of hex", i);
      }
      NodeAccounts::setPublicKey(a.account, *raw);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Result<void> NodeAccounts::validateGenesis(const chain::Codec&, std::string_view json) const {
  auto accounts = parseAccounts(json);
  if (!accounts) return fail(accounts.error());
  return {};
}

Result<void> NodeAccounts::initGenesis(chain::Context& ctx, const chain::Codec&,
                                       std::string_view json) {
  auto accounts = parseAccounts(json);
  if (!accounts) return fail(accounts.error());
  // The next number is worked out from the accounts, not read from the document: numbers 0, 4 and
  // 2 give 5, and an empty list gives 0.
  uint64_t next = 0;
  for (const auto& a : *accounts) {
    set(ctx, a.address, a.account);
    next = std::max(next, a.account.account_number() + 1);
  }
  setNextNumber(ctx, next);
  return {};
}

Result<std::string> NodeAccounts::exportGenesis(chain::Context& ctx, const chain::Codec&) const {
  ordered_json accounts = ordered_json::array();
  const Bytes prefix{kAccountPrefix};
  for (auto it = chain::prefixIterator(ctx.store(key_), prefix); it->valid(); it->next()) {
    auth::BaseAccount a;
    if (!chain::unmarshal(it->value(), a)) continue;
    const Bytes key = publicKeyOf(a);
    accounts.push_back({{"address", a.address()},
                        {"account_number", std::to_string(a.account_number())},
                        {"sequence", std::to_string(a.sequence())},
                        {"public_key", key.empty() ? std::string() : hexEncode(key)}});
  }
  return ordered_json{{"accounts", accounts}}.dump();
}

}  // namespace korvel::testing
