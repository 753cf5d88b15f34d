#pragma once
// Hex text: lower-case out; in, with or without "0x"/"0X", any case.

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel {

std::string hexEncode(BytesView data);
// The value of one hex digit (any case); -1 for any other character.
int hexNibble(char c);
// Refuses odd length and non-hex characters; the error names the offending byte.
Result<Bytes> hexDecode(std::string_view text);

}  // namespace korvel
