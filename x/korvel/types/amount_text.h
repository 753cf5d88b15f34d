#pragma once
// Amounts of the moderation records and messages: decimal wei text, the empty text absent.

#include <optional>
#include <string>
#include <string_view>

#include "math/int.h"

namespace korvel::moderation {

// Nothing for the empty text and for text that is no decimal integer.
std::optional<math::Int> parseAmount(std::string_view text);
// An absent or malformed stored amount counts as 0.
math::Int amountOrZero(std::string_view text);

}  // namespace korvel::moderation
