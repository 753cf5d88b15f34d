#pragma once
// Base58 with the Bitcoin alphabet; each leading zero byte is one leading '1'.

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel {

std::string base58Encode(BytesView data);
// Refuses characters outside the alphabet; the error names the character and its offset.
Result<Bytes> base58Decode(std::string_view text);

}  // namespace korvel
