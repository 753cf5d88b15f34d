/*
 * Validates listen addresses by their sequence of protocol codes and turns a TCP address into its
 * QUIC counterpart. Both paths parse through one helper, so text that is no multiaddr gets the
 * same error from either. Validation compares the whole sequence, whereas the derivation only
 * looks up the port and IP values it needs.
 */
#include "p2pnet/listen_addr.h"

#include <vector>

#include <fmt/format.h>

#include "libp2p/multiformats/multiaddr.h"
#include "util/quote.h"
#include "util/trim.h"

namespace korvel::p2pnet {

namespace {

using libp2p::Multiaddr;
namespace protocol = libp2p::protocol;

bool isIp(uint64_t code) { return code == protocol::kIp4 || code == protocol::kIp6; }

Result<Multiaddr> parseListenAddr(std::string_view addr) {
  auto m = Multiaddr::parse(addr);
  if (!m) return fail(wrapf(m.error(), "listen address {} is not a multiaddr", quote(addr)));
  return m;
}

}  // namespace

Result<void> validateListenAddr(std::string_view addr, bool quicAllowed) {
  auto m = parseListenAddr(addr);
  if (!m) return fail(m.error());
  std::vector<uint64_t> codes;
  for (const auto& c : m->components()) codes.push_back(c.code());
  // The exact count rejects longer addresses that begin the same way: a trailing /ws makes three
  // codes.
  if (codes.size() == 2 && isIp(codes[0]) && codes[1] == protocol::kTcp) return {};
  if (quicAllowed && codes.size() == 3 && isIp(codes[0]) && codes[1] == protocol::kUdp &&
      codes[2] == protocol::kQuicV1) {
    return {};
  }
  if (quicAllowed) {
    return failf(
        "listen address {} is not TCP or QUIC: use /ip4|ip6/<addr>/tcp/<port> or "
        "/udp/<port>/quic-v1",
        quote(addr));
  }
  return failf(
      "listen address {} is not TCP: only /ip4/<addr>/tcp/<port> and /ip6/<addr>/tcp/<port> are "
      "supported",
      quote(addr));
}

Result<std::string> QUICListenAddr(std::string_view tcpListenAddr) {
  std::string_view addr = trimAsciiSpace(tcpListenAddr);
  auto m = parseListenAddr(addr);
  if (!m) return fail(m.error());
  // The port is looked up before the IP, so a DNS name with a /tcp port passes here and fails only
  // at the last return.
  auto port = m->valueForProtocol(protocol::kTcp);
  if (!port) return failf("listen address {} has no /tcp port", quote(addr));
  if (auto ip4 = m->valueForProtocol(protocol::kIp4)) {
    return fmt::format("/ip4/{}/udp/{}/quic-v1", *ip4, *port);
  }
  if (auto ip6 = m->valueForProtocol(protocol::kIp6)) {
    return fmt::format("/ip6/{}/udp/{}/quic-v1", *ip6, *port);
  }
  return failf("listen address {} is not /ip4 or /ip6", quote(addr));
}

}  // namespace korvel::p2pnet
