#pragma once
// The fee-grant store's layout, shared by the keeper and its genesis.

#include <optional>
#include <utility>

#include "chain/address.h"
#include "util/bytes.h"

namespace korvel::chain::feegrant_keys {

// Allowances: 0x00 | len(grantee) | grantee | len(granter) | granter -> allowance (Any).
inline constexpr uint8_t kAllowancePrefix = 0x00;

inline Bytes allowanceKey(BytesView granter, BytesView grantee) {
  Bytes k;
  k.reserve(3 + grantee.size() + granter.size());
  k.push_back(kAllowancePrefix);
  k.push_back(addressLengthPrefix(grantee));
  append(k, grantee);
  k.push_back(addressLengthPrefix(granter));
  append(k, granter);
  return k;
}

struct AllowancePair {
  Bytes granter;
  Bytes grantee;
};

// None for a key of another shape.
inline std::optional<AllowancePair> parseAllowanceKey(BytesView key) {
  if (key.size() < 2 || key[0] != kAllowancePrefix) return std::nullopt;
  const size_t granteeLen = key[1];
  if (granteeLen == 0 || key.size() < 3 + granteeLen) return std::nullopt;
  const size_t granterLen = key[2 + granteeLen];
  if (granterLen == 0 || key.size() != 3 + granteeLen + granterLen) return std::nullopt;
  return AllowancePair{Bytes(key.begin() + 3 + granteeLen, key.end()),
                       Bytes(key.begin() + 2, key.begin() + 2 + granteeLen)};
}

}  // namespace korvel::chain::feegrant_keys
