/*
 * Extracts the host from an endpoint text and decides from the text alone whether it points into
 * the public network. The text passes through a URL reader that cuts off fragment, scheme, query
 * and path, then through the authority and host parsers, which check and decode percent escapes.
 * What remains is lower-cased and, if it reads as an IP address, tested against the non-public
 * ranges in one 16-byte form. Throughout the URL steps, nullopt means malformed text and an empty
 * string means a well-formed URL without a host. Multiaddr texts take a separate, simpler path
 * that only splits at slashes.
 */
#include "x/storage/types/endpoints.h"

#include <algorithm>
#include <vector>

#include "x/storage/types/limits.h"

namespace korvel::storage {
namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Callers rely on -1 for anything else: unescape rejects the escape, while parseIPv6 takes it as
// the end of a field.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Host names are ASCII-case-insensitive; only ASCII letters change.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- URL host ----

// Which part of a URL a text is unescaped for: hosts and zones limit their ASCII characters,
// the other parts only need well-formed percent escapes.
enum class Part { kHost, kZone, kOther };

// ASCII characters a host may carry as they are.
bool hostCharAllowed(unsigned char c) {
  // Colon and brackets are in the set because parseHost decodes the host together with its port
  // and IPv6 brackets. The percent sign is not, as unescape handles it before asking here.
  constexpr std::string_view kPunct = "!$&'()*+,;=:[]<>\"-_.~";
  return isAlnum(c) || kPunct.find(static_cast<char>(c)) != std::string_view::npos;
}

// Decodes and validates in one pass, so a caller gets either the whole decoded text or nullopt,
// never a part of it.
std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two characters must follow the percent sign: "%41" has size 3 and passes, "%4" has size 2
      // and fails. This check also keeps the two reads below in bounds.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(static_cast<unsigned char>(s[i + 1]));
      int lo = hexValue(static_cast<unsigned char>(s[i + 2]));
      if (hi < 0 || lo < 0) return std::nullopt;
      bool escapedPercent = s.substr(i, 3) == "%25";
      // In a host, escapes are only for non-ASCII bytes (and the "%25" of a zone).
      if (part == Part::kHost && hi < 8 && !escapedPercent) return std::nullopt;
      // The first digit supplies the upper four bits, so "%e2" gives 14 * 16 + 2 = 226. In a host,
      // a first digit below 8 would mean an ASCII byte, which is why "%41" has already been
      // refused.
      auto value = static_cast<unsigned char>(hi << 4 | lo);
      // A zone may escape a space, a percent sign or a character that hosts allow: "%20" passes,
      // "%2f" does not.
      if (part == Part::kZone && !escapedPercent && value != ' ' && !hostCharAllowed(value)) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(value));
      i += 3;
      continue;
    }
    // Unescaped bytes from 0x80 up pass in every part; only ASCII is held to the host set.
    if (part != Part::kOther && c < 0x80 && !hostCharAllowed(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// "" or ":" followed by decimal digits only.
bool validOptionalPort(std::string_view port) {
  // The port is optional, and so are its digits: for ":" alone the digit check below runs over an
  // empty range and succeeds.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the decoded host with brackets and port still attached; urlHostname removes them later.
std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    // Zone text follows looser rules than the host, so the pieces are decoded apart.
    // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80", and comes back as
    // "[fe80::1%en0]:80".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = unescape(host.substr(0, zone), Part::kHost);
      auto zoneText = unescape(host.substr(zone, close - zone), Part::kZone);
      auto after = unescape(host.substr(close), Part::kHost);
      if (!before || !zoneText || !after) return std::nullopt;
      return *before + *zoneText + *after;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Part::kHost);
}

// The percent sign is accepted here without a look at what follows; parseAuthority checks the
// escapes afterwards.
bool validUserinfo(std::string_view userinfo) {
  constexpr std::string_view kPunct = "-._:~!$&'()*+,;=%@";
  return std::all_of(userinfo.begin(), userinfo.end(), [&](char c) {
    return isAlnum(static_cast<unsigned char>(c)) || kPunct.find(c) != std::string_view::npos;
  });
}

// The host of "[userinfo@]host[:port]".
std::optional<std::string> parseAuthority(std::string_view authority) {
  // The last "@" separates the host, so earlier ones stay in the userinfo, whose character set
  // includes "@".
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host || at == std::string_view::npos) return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return std::nullopt;
  size_t colon = userinfo.find(':');
  // Name and password are decoded only to prove their escapes are well formed; the results are
  // dropped. Without a colon, substr(0, npos) covers the whole userinfo.
  if (!unescape(userinfo.substr(0, colon), Part::kOther)) return std::nullopt;
  if (colon != std::string_view::npos && !unescape(userinfo.substr(colon + 1), Part::kOther)) {
    return std::nullopt;
  }
  return host;
}

// Splits off "scheme:"; "" when the text starts with no scheme. nullopt for a leading ":".
std::optional<std::string_view> takeScheme(std::string_view& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      std::string_view scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return std::string_view();
  }
  return std::string_view();
}

// The host with its port, unescaped; "" when the URL has none.
std::optional<std::string> urlHostWithPort(std::string_view raw) {
  // The fragment goes first, so that a "?", "/" or ":" inside it cannot be mistaken for part of
  // the URL's structure.
  size_t hash = raw.find('#');
  std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : raw.substr(hash + 1);
  std::string_view rest = raw.substr(0, hash);
  if (!unescape(fragment, Part::kOther)) return std::nullopt;

  // The query is still in rest at this point, so a control byte in it rejects the text even though
  // its escapes are never looked at.
  if (std::any_of(rest.begin(), rest.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      })) {
    return std::nullopt;
  }
  if (rest == "*") return std::string();
  auto scheme = takeScheme(rest);
  if (!scheme) return std::nullopt;

  // The query is cut off unchecked.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!rest.starts_with('/')) {
    if (!scheme->empty()) return std::string();  // opaque: "scheme:rest"
    // A relative reference whose first segment has ":" would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }

  std::string host;
  if ((!scheme->empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    auto parsed = parseAuthority(authority.substr(0, slash));
    if (!parsed) return std::nullopt;
    host = std::move(*parsed);
  }
  if (!unescape(rest, Part::kOther)) return std::nullopt;
  return host;
}

// ---- IP text ----

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t field = 0;
  int value = 0;
  int digits = 0;
  // The loop runs one step past the end so that the last field is closed by the same branch as
  // those ending in a dot.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      // Catches empty fields, as in "1..2.3", and stops a fifth field before it would be written
      // past the array.
      if (digits == 0 || field >= 4) return std::nullopt;
      out[field++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (digits == 1 && value == 0) return std::nullopt;  // leading zero
    value = value * 10 + (c - '0');
    // Checking after every digit keeps value at 255 or less, so the cast to a byte above loses
    // nothing.
    if (++digits > 3 || value > 255) return std::nullopt;
  }
  if (field != 4) return std::nullopt;
  return out;
}

// Fills the address from the left, two bytes per field. i counts the bytes written, and ellipsis
// holds the byte position of "::", or -1 while none was seen; the gap is opened only at the end,
// when its length is known.
std::optional<IpBytes> parseIPv6(std::string_view s) {
  IpBytes ip{};
  int ellipsis = -1;
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    while (off < s.size()) {
      int v = hexValue(static_cast<unsigned char>(s[off]));
      if (v < 0) break;
      acc = acc << 4 | static_cast<uint32_t>(v);
      // At most four digits get through, so acc fits the two bytes it is split into.
      if (++off > 4) return std::nullopt;
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      // An IPv4 tail takes the place of the last two fields.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      // The digits scanned as hex are discarded. Only off has moved, so s still begins at this
      // field and is read again as decimal.
      auto v4 = parseIPv4(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<std::ptrdiff_t>(i));
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A field must be followed by a colon with something after it, which refuses "1:" and a zone
    // such as "%eth0".
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left over after 16 bytes means too many fields, as in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    // Moves the fields after "::" to the end and zeroes the gap. For "1::2", i is 4 and ellipsis
    // 2, so bytes 2 and 3 move to 14 and 15 and the 12 bytes from 2 to 13 become 0. The two ranges
    // can overlap, hence the backward copy.
    size_t n = 16 - i;
    auto e = static_cast<size_t>(ellipsis);
    std::copy_backward(ip.begin() + static_cast<std::ptrdiff_t>(e),
                       ip.begin() + static_cast<std::ptrdiff_t>(i), ip.end());
    std::fill(ip.begin() + static_cast<std::ptrdiff_t>(e),
              ip.begin() + static_cast<std::ptrdiff_t>(e + n), 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one field
  }
  return ip;
}

// The four bytes not listed are zero until parseIpText copies an IPv4 address into them.
constexpr IpBytes kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMappedV4(const IpBytes& ip) {
  return std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix.begin());
}

}  // namespace

std::optional<std::string> urlHostname(std::string_view text) {
  auto host = urlHostWithPort(text);
  if (!host) return std::nullopt;
  std::string_view h = *host;
  // The port has to go before the brackets, since "[::1]:80" ends in "]" only without it. In
  // "[::1]" the last colon is followed by "1]", which is no port, so nothing is cut.
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::optional<IpBytes> parseIpText(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      auto v4 = parseIPv4(text);
      if (!v4) return std::nullopt;
      IpBytes ip = kMappedPrefix;
      std::copy(v4->begin(), v4->end(), ip.begin() + 12);
      return ip;
    }
    if (c == ':') return parseIPv6(text);
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

bool ipPublic(const IpBytes& ip) {
  if (isMappedV4(ip)) {
    uint8_t a = ip[12], b = ip[13], c = ip[14], d = ip[15];
    bool loopback = a == 127;
    bool unspecified = a == 0 && b == 0 && c == 0 && d == 0;
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match and 172.32
    // does not.
    bool priv = a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
    bool linkLocal = a == 169 && b == 254;
    bool linkLocalMulticast = a == 224 && b == 0 && c == 0;
    return !(loopback || unspecified || priv || linkLocal || linkLocalMulticast);
  }
  bool zeroHead = std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t x) { return x == 0; });
  bool loopback = zeroHead && ip[15] == 1;
  bool unspecified = zeroHead && ip[15] == 0;
  // These masks cover whole prefixes: fc and fd for private, fe80 to febf for link-local. For
  // multicast only the low four bits of the second byte matter, so ff02 matches and ff05 does not.
  bool priv = (ip[0] & 0xfe) == 0xfc;
  bool linkLocal = ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
  bool linkLocalMulticast = ip[0] == 0xff && (ip[1] & 0x0f) == 0x02;
  return !(loopback || unspecified || priv || linkLocal || linkLocalMulticast);
}

std::string endpointHost(std::string_view endpoint) {
  std::string_view text = trimSpace(endpoint);
  if (text.empty()) return {};
  std::optional<std::string> host = urlHostname(text);
  if (!host || host->empty()) {
    host = urlHostname("//" + std::string(text));
    if (!host) return {};
  }
  std::string_view h = *host;
  // urlHostname removes one pair of brackets; this strips what is left, so "[[h]]" gives "h". A
  // host of brackets alone counts as none.
  size_t begin = h.find_first_not_of("[]");
  if (begin == std::string_view::npos) return {};
  size_t end = h.find_last_not_of("[]");
  return asciiLower(h.substr(begin, end - begin + 1));
}

bool EndpointUsable(std::string_view endpoint) {
  std::string host = endpointHost(endpoint);
  // endpointHost has already lower-cased the host, so plain comparisons are enough. The dot in the
  // suffix keeps a name like "mylocalhost" from matching.
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return false;
  if (auto ip = parseIpText(host)) return ipPublic(*ip);
  return true;
}

std::string multiaddrIP(std::string_view address) {
  std::string_view text = trimSpace(address);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = text.find('/', start);
    // A leading slash produces an empty first part, which matches nothing. For the last part the
    // length is huge, and substr cuts it at the end of the text.
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Stopping one part early guarantees that a value follows, so "/ip4" alone gives "". The value
  // is returned without a check that it is an address.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "ip4" || parts[i] == "ip6") return asciiLower(parts[i + 1]);
  }
  return {};
}

}  // namespace korvel::storage
