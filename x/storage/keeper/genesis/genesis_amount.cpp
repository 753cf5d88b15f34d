/*
 * Decodes amounts of a genesis document, naming the label and field in any error, and adds them
 * with overflow reported as an empty result.
 */
#include "x/storage/keeper/genesis/genesis_amount.h"

#include <fmt/format.h>

#include "util/quote.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {

Result<math::Int> genesisAmount(std::string_view label, std::string_view field,
                                std::string_view text) {
  auto amount = decodeAmount(text);
  if (!amount) {
    return fail(wrapf(std::move(amount.error()), "{}: invalid {} {}", label, field, quote(text)));
  }
  return amount->value();
}

std::optional<math::Int> sumWithin256Bits(const math::Int& a, const math::Int& b) {
  // The addition signals overflow by throwing; other exceptions pass through.
  try {
    return a + b;
  } catch (const math::AmountOverflow&) {
    return std::nullopt;
  }
}

}  // namespace korvel::storage
