/*
 * Recovers the index from an epoch id and folds malformed text into 0, so the result alone cannot
 * tell "epoch_0" from a bad id.
 */
#include "x/storage/types/epoch_id.h"

#include <charconv>

namespace korvel::storage {

uint64_t epochIndexFromID(std::string_view epochId) {
  constexpr std::string_view kPrefix = "epoch_";
  if (!epochId.starts_with(kPrefix)) return 0;
  const std::string_view digits = epochId.substr(kPrefix.size());
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  uint64_t index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // Parsing has to reach the last character: "epoch_1a" yields 1 but stops at the a, so it gives
  // 0.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  return index;
}

}  // namespace korvel::storage
