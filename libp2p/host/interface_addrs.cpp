/*
 * Collects the IP addresses of the interfaces that are up, and rewrites listen multiaddrs that
 * begin with an unspecified IP into one address per matching interface. The two functions share no
 * state: the expansion works on the list it is given and makes no system calls of its own.
 */
#include "libp2p/host/interface_addrs.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>

namespace korvel::libp2p {

std::vector<asio::ip::address> interfaceAddresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and expandUnspecified given that list turns each unspecified
  // address into nothing.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before sa_family
    // is read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // sin_addr is already in network byte order, which bytes_type expects, so the bytes are
      // copied unswapped.
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(asio::ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      asio::ip::address_v6 v6(b, sin6->sin6_scope_id);
      // Link-local addresses need a zone to be dialled; they are no use to peers.
      if (v6.is_link_local()) continue;
      out.emplace_back(v6);
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<Multiaddr> expandUnspecified(const std::vector<Multiaddr>& listen,
                                         const std::vector<asio::ip::address>& interfaces) {
  std::vector<Multiaddr> out;
  auto add = [&out](Multiaddr m) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  };
  for (const auto& a : listen) {
    const auto& c = a.components();
    if (c.empty() || (c[0].code() != protocol::kIp4 && c[0].code() != protocol::kIp6)) {
      add(a);
      continue;
    }
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(c[0].valueText(), ec);
    if (ec || !ip.is_unspecified()) {
      add(a);
      continue;
    }
    Multiaddr rest = a.slice(1);
    for (const auto& iface : interfaces) {
      if (iface.is_v4() != ip.is_v4()) continue;
      auto head =
          Multiaddr::parse(fmt::format("/{}/{}", iface.is_v4() ? "ip4" : "ip6", iface.to_string()));
      if (head) add(head->encapsulate(rest));
    }
  }
  return out;
}

}  // namespace korvel::libp2p
