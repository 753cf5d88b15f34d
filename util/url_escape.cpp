/*
 * Percent-escapes text byte by byte, so a multi-byte UTF-8 character becomes one %XX per byte;
 * both functions keep the unreserved set and differ in what else they spare.
 */
#include "util/url_escape.h"

#include <cctype>

#include <fmt/format.h>

namespace korvel {

namespace {
// The unsigned type matters: isalnum is undefined for negative values other than EOF.
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
}  // namespace

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    const bool keep =
        unreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal plus becomes %2B below, so it cannot be taken for a blank.
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace korvel
