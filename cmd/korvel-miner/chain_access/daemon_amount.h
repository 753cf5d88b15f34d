#pragma once
// The daemon's reading of amounts it takes from flags and gateway texts: a signed integer of at
// most 256 bits, in decimal or after a "0x", "0o" or "0b" prefix, with single underscores allowed
// between digits ("1_000", "-0x10", "+0b1_01").

#include <string_view>

#include "math/int.h"
#include "util/error.h"

namespace korvel::miner {

// The text is taken as it is (no trimming). The error names what was wrong, for the caller's own
// message.
Result<math::Int> parseDaemonAmount(std::string_view text);

}  // namespace korvel::miner
