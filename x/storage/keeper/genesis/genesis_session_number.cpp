#include "x/storage/keeper/genesis/genesis_session_number.h"

namespace korvel::storage {

namespace {

constexpr std::string_view kSessionPrefix = "session_";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<uint64_t> parseGenesisSessionNumber(std::string_view sessionId) {
  if (!sessionId.starts_with(kSessionPrefix)) return std::nullopt;
  std::string_view rest = sessionId.substr(kSessionPrefix.size());
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  uint64_t number = 0;
  size_t digits = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return number;
}

}  // namespace korvel::storage
