#pragma once
// The bank store's layout, shared by the keeper and its genesis.

#include <optional>
#include <string_view>

#include <stdexcept>

#include "chain/address.h"
#include "math/int.h"
#include "util/bytes.h"

namespace korvel::chain::bank_keys {

// Layout of the bank store: supply 0x00 | denom; balances 0x02 | len(address) | address | denom.
// Amounts are decimal text; a zero amount is not stored.
inline constexpr uint8_t kSupplyPrefix = 0x00;
inline constexpr uint8_t kBalancePrefix = 0x02;

// Built with reserve and push_back: g++ 12 warns falsely on appends to brace-initialised vectors.
inline Bytes balanceKey(BytesView address, std::string_view denom) {
  Bytes k;
  k.reserve(2 + address.size() + denom.size());
  k.push_back(kBalancePrefix);
  k.push_back(addressLengthPrefix(address));
  append(k, address);
  append(k, asBytes(denom));
  return k;
}

inline Bytes accountPrefix(BytesView address) { return balanceKey(address, {}); }

inline Bytes supplyKey(std::string_view denom) {
  Bytes k;
  k.reserve(1 + denom.size());
  k.push_back(kSupplyPrefix);
  append(k, asBytes(denom));
  return k;
}

inline math::Int readAmount(const std::optional<Bytes>& raw) {
  if (!raw) return math::Int(0);
  auto v = math::Int::fromString(asChars(*raw));
  // Only this keeper writes the store, always in decimal.
  if (!v) throw std::logic_error("bank store holds a malformed amount: " + v.error().text());
  return *v;
}


}  // namespace korvel::chain::bank_keys
