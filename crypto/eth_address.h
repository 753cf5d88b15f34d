#pragma once
// Ethereum account addresses: derivation from a public key, EIP-55 text, parsing.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/secp256k1.h"
#include "util/error.h"

namespace korvel {

using EthAddress = std::array<uint8_t, 20>;

// The last 20 bytes of Keccak-256 of the 64-byte point X ‖ Y.
EthAddress ethAddress(const Secp256k1PublicKey& key);

// "0x" and the 40 digits in EIP-55 mixed case.
std::string toChecksumAddress(const EthAddress& address);

// An optional "0x" or "0X" and exactly 40 hex digits in any letter case. The EIP-55 checksum
// is not enforced: the network accepts addresses in any case.
Result<EthAddress> parseEthAddress(std::string_view text);

}  // namespace korvel
