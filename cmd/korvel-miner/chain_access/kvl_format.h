#pragma once
// Amounts as the daemon shows them to people: wei as KVL with thousands separators and up to 18
// fraction digits ("1,234.5 KVL"), and the same for an amount that arrives as text.

#include <optional>
#include <string>
#include <string_view>

#include "math/int.h"

namespace korvel::miner {

// "0 KVL", "1,000 KVL", "0.000000000000000001 KVL", "-1.5 KVL".
std::string formatKVL(const math::Int& wei);

// The text trimmed of white space; empty is 0; otherwise the daemon's amount rule. None when it
// does not parse.
std::optional<math::Int> parseWeiString(std::string_view text);

// formatKVL of a text that parses; otherwise the trimmed text and " wei (unparsable)".
std::string formatWeiString(std::string_view text);

}  // namespace korvel::miner
