/*
 * Splits a URL into the few parts the endpoint rule needs and then judges them. Parsing cuts the
 * text from the outside in: fragment, scheme, query, then authority and host, with the first
 * problem ending it. ValidateEndpoint tests whitespace, emptiness and length before it parses, and
 * puts "endpoint" in front of a parse error.
 */
#include "x/retrieval/types/endpoint.h"

#include <fmt/format.h>

#include "util/quote.h"

namespace korvel::retrieval {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a host may carry unescaped besides letters and digits.
bool hostChar(char c) {
  // Bytes from 0x80 up pass, so UTF-8 host names are accepted. The cast is needed because plain
  // char may be signed, which would make those bytes negative.
  if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// The reason a "%" escape in text is bad, or "".
std::string badEscape(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must lie inside the text: "%4" at the end has i + 2 equal to the size and is
    // refused. substr clamps, so the message then quotes just "%4".
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
      return fmt::format("invalid URL escape {}", quote(text.substr(i, 3)));
    }
    i += 2;
  }
  return {};
}

bool validPort(std::string_view colonPort) {
  // No port at all is fine, and so is a lone ":", for which the loop has nothing to refuse.
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The reason the authority's host is bad, or "".
std::string hostProblem(std::string_view host) {
  std::string_view name = host;
  // Colons inside brackets belong to the address, so the port is looked for only after "]":
  // "[::1]:80" gives the name "[::1]" and the port ":80".
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    const std::string_view port = host.substr(close + 1);
    if (!validPort(port)) return fmt::format("invalid port {} after host", quote(port));
    name = host.substr(0, close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!validPort(port)) return fmt::format("invalid port {} after host", quote(port));
    name = host.substr(0, colon);
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (std::string bad = badEscape(name.substr(i)); !bad.empty()) return bad;
      // Steps over the two hex digits just checked; the loop's own increment passes the "%".
      i += 2;
      continue;
    }
    if (!hostChar(name[i])) {
      return fmt::format("invalid character {} in host name", quote(name.substr(i, 1)));
    }
  }
  return {};
}

}  // namespace

Result<UrlParts> parseUrl(std::string_view text) {
  auto refuse = [&](std::string_view reason) {
    return fail(Error(fmt::format("parse {}: {}", quote(text), reason)));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return refuse("net/url: invalid control character in URL");
    }
  }
  UrlParts u;
  std::string_view rest = text;
  // The fragment goes first, so a "?" or ":" behind the "#" is not taken for a query or a scheme.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = true;
    if (std::string bad = badEscape(rest.substr(hash + 1)); !bad.empty()) return refuse(bad);
    rest = rest.substr(0, hash);
  }
  // Looks for a scheme: letters first, then also digits, "+", "-" and ".", up to a ":". Any other
  // character ends the search with no scheme, as the "/" does in "node.example/retrieve".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return refuse("missing protocol scheme");
      // Lower-casing here lets ValidateEndpoint compare with "http" and "https" alone.
      for (char s : rest.substr(0, i)) {
        u.scheme.push_back(static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // "https:node.example" ends here with no host.
      u.opaque = true;
      return u;
    }
    const size_t colon = rest.find(':');
    // Without a "/", find gives npos, the largest value, so any colon counts. In "1a:b/c" the
    // colon at 2 comes before the slash at 4 and the text is refused.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return refuse("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the credentials, so an earlier one counts as part of them and not of the
    // host.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userInfo = true;
      authority = authority.substr(at + 1);
    }
    if (std::string problem = hostProblem(authority); !problem.empty()) return refuse(problem);
    u.host = std::string(authority);
  }
  if (std::string bad = badEscape(rest); !bad.empty()) return refuse(bad);
  return u;
}

Result<void> ValidateEndpoint(std::string_view endpoint) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = endpoint.find_first_not_of(kSpace);
  const size_t last = endpoint.find_last_not_of(kSpace);
  const std::string_view trimmed = first == std::string_view::npos
                                       ? std::string_view()
                                       : endpoint.substr(first, last - first + 1);
  // Tested before emptiness, so blanks alone are reported as whitespace and only "" as a missing
  // endpoint.
  if (trimmed != endpoint) return fail("endpoint must not have surrounding whitespace");
  if (endpoint.empty()) return fail("endpoint is required");
  if (endpoint.size() > kMaxEndpointBytes) {
    return failf("endpoint exceeds {} bytes", kMaxEndpointBytes);
  }
  auto u = parseUrl(endpoint);
  if (!u) return fail(wrap(u.error(), "endpoint"));
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->userInfo || u->query ||
      u->fragment || u->opaque) {
    return fail("endpoint must be an absolute http(s) URL without credentials, query, or fragment");
  }
  return {};
}

}  // namespace korvel::retrieval
