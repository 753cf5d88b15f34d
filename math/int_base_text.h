#pragma once
// Integer texts whose base comes from their prefix: "0x"/"0X" hexadecimal, "0b"/"0B" binary,
// "0o"/"0O" or a bare leading zero octal, decimal otherwise. An optional sign comes first;
// underscores may stand between digits (and after a prefix), never first, last or doubled.

#include <string_view>

#include "math/int.h"
#include "util/error.h"

namespace korvel::math {

// Errors: "invalid integer: ..." for malformed text, "integer out of range" past 256 bits.
Result<Int> parseIntWithBasePrefix(std::string_view text);

}  // namespace korvel::math
