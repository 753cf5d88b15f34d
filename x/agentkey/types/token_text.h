#pragma once
// The text forms of token transfers: token contract addresses, token amounts and recipients.

#include <string>
#include <string_view>

#include "crypto/eth_address.h"
#include "math/int.h"
#include "util/error.h"

namespace korvel::agentkey {

// 40 hex digits with an optional "0x"/"0X", as "0x" and lower-case digits; otherwise 1201
// "invalid token address %q".
Result<std::string> NormalizeTokenAddress(std::string_view text);

// A positive decimal integer of at most 256 bits, surrounding white space ignored.
Result<math::Int> ParseTokenAmount(std::string_view text);

// A hex address or a bech32 account of this chain; never the zero address.
Result<EthAddress> ParseRecipient(std::string_view text);

}  // namespace korvel::agentkey
