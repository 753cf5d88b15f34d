#pragma once
// An agent's secp256k1 public key in hex (33-byte compressed or 65-byte uncompressed, one
// optional lower-case "0x") and the account address derived from it.

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::agentkey {

// Plain errors: "public key is not hex", "invalid compressed public key", "invalid uncompressed
// public key", "public key must be 33-byte compressed or 65-byte uncompressed hex".
Result<void> ValidatePublicKey(std::string_view publicKey);

// The key's Ethereum address as bech32 account text; a point that does not parse is "invalid
// public key".
Result<std::string> AddressFromPublicKey(std::string_view publicKey);

// The same address as "0x" and 40 lower-case hex digits; a length other than 33 or 65 bytes is
// "invalid public key length".
Result<std::string> AgentKeyAddress(std::string_view publicKey);

}  // namespace korvel::agentkey
