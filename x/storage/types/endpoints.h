#pragma once
// Which miner endpoints can be reached from the public network, judged by their text alone
// (nothing is resolved), and the host a miner is reached at.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::storage {

// The endpoint's host: lower case, without port and brackets; "" when there is none. The text
// is read as a URL, and when that gives no host, as "//" + text, so "host:port", a bare name
// and a bare address are understood.
std::string endpointHost(std::string_view endpoint);

// False for an empty host, "localhost" and names under ".localhost", and for IP addresses that
// are loopback, unspecified, private, link-local or link-local multicast. Any other name is
// usable.
bool EndpointUsable(std::string_view endpoint);

// The value after the first "ip4" or "ip6" part of a multiaddr text, lower case; "" when there
// is none. Names (dns4, dns6, ...) never count.
std::string multiaddrIP(std::string_view address);

// The host of text read as a URL ("scheme://user@host:port/path?query#fragment" and the
// relative forms), without port and brackets and not lower-cased; "" for URLs without one
// (opaque "scheme:rest", paths). nullopt when the text is not a URL: control bytes, a bad
// percent escape, a bad port, a host with characters hosts cannot carry, a first path segment
// with ":" in a URL without scheme.
std::optional<std::string> urlHostname(std::string_view text);

// An IP address in its 16-byte form; IPv4 addresses are IPv4-mapped (::ffff:a.b.c.d).
using IpBytes = std::array<uint8_t, 16>;

// Dotted IPv4 (four decimal fields of at most 255, no leading zeros) or IPv6 text (hex fields
// of at most four digits, one "::", an IPv4 tail in place of the last two fields). Zones are
// not addresses.
std::optional<IpBytes> parseIpText(std::string_view text);

// Not loopback, unspecified, private, link-local unicast or link-local multicast.
bool ipPublic(const IpBytes& ip);

}  // namespace korvel::storage
