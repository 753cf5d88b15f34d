/*
 * Both functions share one parse. Since amountOrZero turns a failure into 0, its callers cannot
 * tell malformed text from "0".
 */
#include "x/korvel/types/amount_text.h"

namespace korvel::moderation {

std::optional<math::Int> parseAmount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = math::Int::fromString(text);
  if (!v) return std::nullopt;
  return *v;
}

math::Int amountOrZero(std::string_view text) { return parseAmount(text).value_or(math::Int()); }

}  // namespace korvel::moderation
