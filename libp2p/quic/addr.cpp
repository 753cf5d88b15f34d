/*
 * Translates between QUIC multiaddrs and UDP endpoints. quicEndpoint checks the component sequence
 * before it reads any values, and isQuicAddr is that same conversion with the result thrown away.
 */
#include "libp2p/quic/addr.h"

namespace korvel::libp2p::quic {

Result<asio::ip::udp::endpoint> quicEndpoint(const Multiaddr& addr) {
  const auto& c = addr.components();
  // The size test comes first because the later terms index c[0] to c[2].
  const bool shape = c.size() >= 3 &&
                     (c[0].code() == protocol::kIp4 || c[0].code() == protocol::kIp6) &&
                     c[1].code() == protocol::kUdp && c[2].code() == protocol::kQuicV1 &&
                     (c.size() == 3 || (c.size() == 4 && c[3].code() == protocol::kP2p));
  if (!shape) return failf("not a QUIC address: {}", addr.toString());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(c[0].valueText(), ec);
  BytesView port = c[1].value();
  if (ec || port.size() != 2) return failf("not a QUIC address: {}", addr.toString());
  // The port is stored big-endian: 4001 is the bytes 0x0f 0xa1, and 15 * 256 + 161 gives 4001
  // back.
  return asio::ip::udp::endpoint(ip, static_cast<uint16_t>((port[0] << 8) | port[1]));
}

bool isQuicAddr(const Multiaddr& addr) { return quicEndpoint(addr).has_value(); }

Multiaddr quicMultiaddr(const asio::ip::udp::endpoint& ep) {
  auto ip = ep.address();
  auto m = Multiaddr::parse(
      fmt::format("/{}/{}/udp/{}/quic-v1", ip.is_v4() ? "ip4" : "ip6", ip.to_string(), ep.port()));
  // A failed parse gives a default Multiaddr, not an error.
  return m ? *m : Multiaddr();
}

}  // namespace korvel::libp2p::quic
