/*
 * Converts amounts between text and Amount. An absent amount does not survive encodeAmount, whose
 * "0" decodes to a set zero, while amountText keeps it as empty text. Bad text is an error result
 * from decodeAmount and an exception from amountOf.
 */
#include "x/storage/types/amount.h"

#include <stdexcept>

namespace korvel::storage {

Result<Amount> decodeAmount(std::string_view text) {
  if (text.empty()) return Amount();
  auto value = math::Int::fromString(text);
  if (!value) return fail(std::move(value.error()));
  return Amount(std::move(*value));
}

std::string encodeAmount(const Amount& amount) {
  return amount.isAbsent() ? std::string("0") : amount.value().toString();
}

std::string amountText(const Amount& amount) {
  return amount.isAbsent() ? std::string() : amount.value().toString();
}

Amount amountOf(std::string_view text) {
  auto amount = decodeAmount(text);
  if (!amount) throw std::invalid_argument("malformed amount text: " + amount.error().text());
  return *amount;
}

}  // namespace korvel::storage
