#pragma once
// Account and validator-operator addresses in their bech32 text form, and module account
// addresses.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::chain {

inline constexpr std::string_view kAccountPrefix = "korvel";
inline constexpr std::string_view kValidatorPrefix = "korvelvaloper";

// Errors are kErrInvalidAddress wrapped with what was wrong (empty text, wrong prefix, bad
// bech32). Any length of 1 to 255 bytes is accepted.
Result<Bytes> accAddressFromBech32(std::string_view text);
std::string accAddressToBech32(BytesView address);
// accAddressFromBech32, refused unless the text is the address's own lower-case form. The
// upper-case spelling decodes to the same account, so rules that compare account texts as
// text accept only this one.
Result<Bytes> canonicalAccAddressFromBech32(std::string_view text);
Result<Bytes> valAddressFromBech32(std::string_view text);
std::string valAddressToBech32(BytesView address);

// The length byte that prefixes an address inside a store key. Addresses outside 1 to 255
// bytes never come from a decoded address; one reaching a keeper is a fault and throws
// std::invalid_argument, so that two addresses can never share a key.
uint8_t addressLengthPrefix(BytesView address);

// The first 20 bytes of SHA-256 of the module name.
Bytes moduleAddress(std::string_view moduleName);

}  // namespace korvel::chain
