#pragma once
// Letter case of record texts the way the storage rules compare them: Unicode simple case
// folding for "the same text ignoring case", and simple lowercase mapping for the normal form of
// shard hashes. Both work rune by rune on UTF-8; a byte that is not well-formed UTF-8 stands for
// itself.

#include <string>
#include <string_view>

namespace korvel::storage {

// a and b hold the same runes under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

// Each rune replaced by its simple lowercase mapping.
std::string lowerText(std::string_view text);

}  // namespace korvel::storage
