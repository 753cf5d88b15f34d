#pragma once
// Reading and adding the amounts of a genesis document while it is checked.

#include <optional>
#include <string_view>

#include "math/int.h"
#include "util/error.h"

namespace korvel::storage {

// The value of an amount field; absent (empty text) is 0. Text that is not a decimal integer of
// at most 256 bits fails as "<label>: invalid <field> "<text>": <decoder's error>".
Result<math::Int> genesisAmount(std::string_view label, std::string_view field,
                                std::string_view text);

// a + b, or nothing when the exact sum needs more than 256 bits.
std::optional<math::Int> sumWithin256Bits(const math::Int& a, const math::Int& b);

}  // namespace korvel::storage
