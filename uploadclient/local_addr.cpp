/*
 * Walks an address's components, skips IPv6 zones and lets the next component settle the answer:
 * IP bytes are matched against fixed ranges, names against localhost. No name is resolved, so a
 * DNS name that points at a private address still counts as not local. The range helpers index
 * bytes without checking, so isLocalAddr checks the length first.
 */
#include "uploadclient/local_addr.h"

#include <cstdint>
#include <string>

namespace korvel::uploadclient {

namespace {

bool inV4(BytesView ip, uint32_t net, int bits) {
  const uint32_t v =
      (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | uint32_t{ip[3]};
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (v & mask) == (net & mask);
}

bool localV4(BytesView ip) {
  return inV4(ip, 0x7f000000, 8) || inV4(ip, 0x0a000000, 8) || inV4(ip, 0x64400000, 10) ||
         inV4(ip, 0xac100000, 12) || inV4(ip, 0xc0a80000, 16) || inV4(ip, 0xa9fe0000, 16) ||
         inV4(ip, 0, 32);
}

bool localV6(BytesView ip) {
  bool zeroHead = true;
  for (size_t i = 0; i < 15; ++i) zeroHead = zeroHead && ip[i] == 0;
  if (zeroHead && (ip[15] == 1 || ip[15] == 0)) return true;  // ::1, ::
  // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as IPv4.
  bool mapped = ip[10] == 0xff && ip[11] == 0xff;
  for (size_t i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
  if (mapped) return localV4(ip.subspan(12));
  if ((ip[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

bool localName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A fully qualified "localhost." must match too; only one trailing dot is dropped.
  if (name.ends_with('.')) name.pop_back();
  return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace

bool isLocalAddr(const libp2p::Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    switch (c.code()) {
      case libp2p::protocol::kIp6Zone:
        continue;
      case libp2p::protocol::kIp4:
        return c.value().size() == 4 && localV4(c.value());
      case libp2p::protocol::kIp6:
        return c.value().size() == 16 && localV6(c.value());
      case libp2p::protocol::kDns:
      case libp2p::protocol::kDns4:
      case libp2p::protocol::kDns6:
      case libp2p::protocol::kDnsAddr:
        return localName(c.valueText());
      default:
        return false;
    }
  }
  // Reached when there are no components, or none but zones.
  return false;
}

}  // namespace korvel::uploadclient
