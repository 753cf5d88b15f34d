#pragma once
// Account addresses as genesis import stores them: always bech32.

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::storage {

// Trimmed; "" stays "". A "0x"/"0X" text must be a hex account address ("invalid 0x account
// address %q"); any other text must decode as a 20-byte bech32 account address ("invalid
// account address %q: %w", "account address %q must be 20 bytes, got %d"). The result is the
// bech32 text of the 20 bytes.
Result<std::string> NormalizeGenesisAddress(std::string_view address);

}  // namespace korvel::storage
