#pragma once
// Account texts that name one owner: bech32 under the chain's prefix or "0x" hex, compared as
// the accounts they name.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::storage {

// An optional "0x"/"0X" and exactly 40 hex digits of either case, as the bech32 account.
std::optional<std::string> hexAccountToBech32(std::string_view text);

// The canonical bech32 text of an account address text; empty when it does not parse.
std::string canonicalBech32OrEmpty(std::string_view text);

// Byte equality when either is empty; else equal ignoring case, or both
// canonical forms of the same account ("0x" hex converted, bech32 re-encoded).
bool sameOwner(std::string_view a, std::string_view b);

}  // namespace korvel::storage
