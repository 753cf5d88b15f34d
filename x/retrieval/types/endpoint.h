#pragma once
// Retrieval-node endpoints: absolute http(s) URLs of at most 512 bytes, read the way the
// common URL parser reads them.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::retrieval {

inline constexpr size_t kMaxEndpointBytes = 512;

// The parts of a URL the endpoint rule looks at. A "?" or "#" marks a query or fragment even
// when nothing follows it.
struct UrlParts {
  std::string scheme;   // lower case
  bool opaque = false;  // "scheme:rest" without a leading "/"
  bool userInfo = false;
  std::string host;  // with the port
  bool query = false;
  bool fragment = false;
};

// Errors read `parse "<text>": <reason>`: a control character, a missing scheme before ":",
// a first path segment with ":" in a URL without scheme, a bad percent escape, a bad port, a
// missing "]" or a character hosts cannot carry.
Result<UrlParts> parseUrl(std::string_view text);

Result<void> ValidateEndpoint(std::string_view endpoint);

}  // namespace korvel::retrieval
