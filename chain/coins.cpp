/*
 * Checks denominations and builds, adds and converts coin lists. A list enters through a
 * single-coin factory, a sorting factory, or the protobuf reader, which ends in the sorting one.
 * These establish the order, uniqueness and positive amounts that addition then relies on to merge
 * two lists in one pass without checking again.
 */
#include "chain/coins.h"

#include <algorithm>
#include <stdexcept>

#include "chain/errors.h"

namespace korvel::chain {

Result<void> validateDenom(std::string_view denom) {
  // Plain ranges keep the check independent of the locale and refuse non-ASCII bytes.
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The length test comes first, so denom[0] is not read from an empty text.
  bool ok = denom.size() >= 3 && denom.size() <= 128 && isAlpha(denom[0]);
  for (size_t i = 1; ok && i < denom.size(); ++i) {
    char c = denom[i];
    ok = isAlpha(c) || (c >= '0' && c <= '9') || c == '/' || c == ':' || c == '.' || c == '_' ||
         c == '-';
  }
  if (!ok) return fail(wrapf(kErrInvalidCoins, "invalid denom: {}", denom));
  return {};
}

std::string Coin::toString() const { return amount.toString() + denom; }

Coins Coins::of(std::string denom, math::Int amount) {
  if (amount.isNegative()) throw std::invalid_argument("negative coin amount " + amount.toString());
  // Checked even for a zero amount, so a bad denomination throws although no coin would be stored.
  if (auto r = validateDenom(denom); !r) throw std::invalid_argument(r.error().text());
  Coins out;
  if (!amount.isZero()) out.coins_.push_back(Coin{std::move(denom), amount});
  return out;
}

Result<Coins> Coins::make(std::vector<Coin> coins) {
  // Sorting first puts equal denominations side by side, so comparing with the previous coin finds
  // every repeat: b, a, b becomes a, b, b and fails at index 2.
  std::sort(coins.begin(), coins.end(),
            [](const Coin& a, const Coin& b) { return a.denom < b.denom; });
  for (size_t i = 0; i < coins.size(); ++i) {
    if (auto r = validateDenom(coins[i].denom); !r) return fail(r.error());
    // Zero is an error here, whereas of() turns it into the empty list.
    if (!coins[i].amount.isPositive()) {
      return fail(wrapf(kErrInvalidCoins, "coin {} amount is not positive", coins[i].toString()));
    }
    if (i > 0 && coins[i].denom == coins[i - 1].denom) {
      return fail(wrapf(kErrInvalidCoins, "duplicate denomination {}", coins[i].denom));
    }
  }
  Coins out;
  out.coins_ = std::move(coins);
  return out;
}

math::Int Coins::amountOf(std::string_view denom) const {
  for (const auto& c : coins_) {
    if (c.denom == denom) return c.amount;
  }
  // Stored amounts are positive, so zero always means the denomination is absent.
  return math::Int(0);
}

std::string Coins::toString() const {
  std::string out;
  for (const auto& c : coins_) {
    if (!out.empty()) out += ',';
    out += c.toString();
  }
  return out;
}

Coins Coins::add(const Coins& other) const {
  std::vector<Coin> merged;
  size_t i = 0, j = 0;
  while (i < coins_.size() || j < other.coins_.size()) {
    // The end of each list is tested before its element is read. For example, 1a,2c plus 3b,4c
    // takes 1a, then 3b, then sums the equal heads to 6c.
    if (j == other.coins_.size() ||
        (i < coins_.size() && coins_[i].denom < other.coins_[j].denom)) {
      merged.push_back(coins_[i++]);
    } else if (i == coins_.size() || other.coins_[j].denom < coins_[i].denom) {
      merged.push_back(other.coins_[j++]);
    } else {
      // The sum of two positive amounts stays positive, so the result needs no pass through
      // make(). If the addition throws, neither operand has changed.
      merged.push_back(Coin{coins_[i].denom, coins_[i].amount + other.coins_[j].amount});
      ++i;
      ++j;
    }
  }
  Coins out;
  out.coins_ = std::move(merged);
  return out;
}

Result<Coin> coinFromProto(const cosmos::base::v1beta1::Coin& c) {
  auto amount = math::Int::fromString(c.amount());
  if (!amount)
    return fail(
        wrapf(kErrInvalidCoins, "coin {}{}: {}", c.amount(), c.denom(), amount.error().text()));
  if (auto r = validateDenom(c.denom()); !r) return fail(r.error());
  // A zero amount passes for a single coin; in a list, make() refuses it afterwards.
  if (amount->isNegative())
    return fail(wrapf(kErrInvalidCoins, "negative coin amount: {}", c.amount()));
  return Coin{c.denom(), *amount};
}

cosmos::base::v1beta1::Coin coinToProto(const Coin& c) {
  cosmos::base::v1beta1::Coin out;
  out.set_denom(c.denom);
  out.set_amount(c.amount.toString());
  return out;
}

Result<Coins> coinsFromProto(
    const google::protobuf::RepeatedPtrField<cosmos::base::v1beta1::Coin>& cs) {
  std::vector<Coin> coins;
  for (const auto& c : cs) {
    auto coin = coinFromProto(c);
    if (!coin) return fail(coin.error());
    coins.push_back(std::move(*coin));
  }
  // Input in any order is accepted and sorted, but repeated denominations are refused, not summed.
  return Coins::make(std::move(coins));
}

void coinsToProto(const Coins& coins,
                  google::protobuf::RepeatedPtrField<cosmos::base::v1beta1::Coin>* out) {
  // Replaces what the field held; without this the coins would be appended to it.
  out->Clear();
  for (const auto& c : coins.items()) *out->Add() = coinToProto(c);
}

}  // namespace korvel::chain
