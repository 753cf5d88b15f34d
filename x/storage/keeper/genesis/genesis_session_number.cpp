#include "x/storage/keeper/genesis/genesis_session_number.h"

#include "util/utf8.h"

namespace korvel::storage {

namespace {

constexpr std::string_view kSessionPrefix = "session_";

// White space as a scan skips it; a line break is not among it.
bool isScanSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0d && r != 0x0a) || r == 0x20 || r == 0x85 || r == 0xa0 ||
         r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f ||
         r == 0x205f || r == 0x3000;
}

}  // namespace

std::optional<uint64_t> parseGenesisSessionNumber(std::string_view sessionId) {
  if (!sessionId.starts_with(kSessionPrefix)) return std::nullopt;
  std::string_view rest = sessionId.substr(kSessionPrefix.size());
  while (!rest.empty()) {
    const DecodedRune r = decodeRune(rest);
    if (!r.valid || !isScanSpace(r.rune)) break;
    // "\r\n" is one line break, which ends the scan like "\n" alone.
    if (r.rune == '\r' && rest.size() > 1 && rest[1] == '\n') return std::nullopt;
    rest.remove_prefix(r.width);
  }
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
