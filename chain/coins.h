#pragma once
// Coins: amounts of a denomination, and sorted lists of them as the bank moves them.

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "cosmos/base/v1beta1/coin.pb.h"
#include "math/int.h"
#include "util/error.h"

namespace korvel::chain {

// Denominations: a letter, then 2 to 127 of letters, digits and "/:._-".
Result<void> validateDenom(std::string_view denom);

struct Coin {
  std::string denom;
  math::Int amount;

  // "<amount><denom>", e.g. "1500akvl".
  std::string toString() const;
  bool operator==(const Coin&) const = default;
};

// A list sorted by denomination with one positive coin per denomination.
class Coins {
 public:
  Coins() = default;
  // One coin; a zero amount gives the empty list. A negative amount or a bad denomination
  // throws std::invalid_argument (callers build coins from checked amounts).
  static Coins of(std::string denom, math::Int amount);
  // Sorts; refuses bad denominations, non-positive amounts and repeated denominations.
  static Result<Coins> make(std::vector<Coin> coins);

  const std::vector<Coin>& items() const { return coins_; }
  bool empty() const { return coins_.empty(); }
  size_t size() const { return coins_.size(); }
  math::Int amountOf(std::string_view denom) const;
  // "1a,2b"; empty for the empty list.
  std::string toString() const;

  // Amount overflow throws math::AmountOverflow.
  Coins add(const Coins& other) const;
  bool operator==(const Coins&) const = default;

 private:
  std::vector<Coin> coins_;
};

Result<Coin> coinFromProto(const cosmos::base::v1beta1::Coin& c);
cosmos::base::v1beta1::Coin coinToProto(const Coin& c);
Result<Coins> coinsFromProto(
    const google::protobuf::RepeatedPtrField<cosmos::base::v1beta1::Coin>& cs);
void coinsToProto(const Coins& coins,
                  google::protobuf::RepeatedPtrField<cosmos::base::v1beta1::Coin>* out);

}  // namespace korvel::chain
