#pragma once
// Leading and trailing ASCII white space (space, \t, \n, \v, \f, \r) cut off, as the wire texts
// and files we read are trimmed.

#include <string_view>

namespace korvel {

inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

inline std::string_view trimAsciiSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(kAsciiSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kAsciiSpace) - b + 1);
}

}  // namespace korvel
