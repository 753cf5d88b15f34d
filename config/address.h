#pragma once
// The two forms of an account address: bech32 under the chain's account prefix (the chain
// framework's setting, chain::kAccountPrefix), and "0x" hex, produced in EIP-55 checksum form.

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::config {

// Accepts an optional "0x"/"0X" and exactly 40 hex digits of any case, nothing else (white space
// is not trimmed). Error: "invalid hex address %q".
Result<std::string> LegacyAddressToBech32(std::string_view hexAddress);

// Errors: the framework's bech32 address error unchanged (empty text, wrong prefix, bad
// checksum), and "unexpected address length %d" for a payload other than 20 bytes.
Result<std::string> Bech32ToLegacyAddress(std::string_view bech32Address);

// True when both texts are valid and name the same 20 bytes; hex letter case does not matter.
bool MatchesLegacyAddress(std::string_view bech32Address, std::string_view hexAddress);

}  // namespace korvel::config
