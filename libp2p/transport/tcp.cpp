/*
 * Converts between multiaddrs and TCP endpoints, and dials an endpoint. Parsing checks the shape
 * of the address before it touches the values, and isTcpAddr is the same parse with the result
 * dropped, so the two cannot disagree.
 */
#include "libp2p/transport/tcp.h"

#include "libp2p/io/net_error.h"

namespace korvel::libp2p {

Result<asio::ip::tcp::endpoint> tcpEndpoint(const Multiaddr& addr) {
  const auto& c = addr.components();
  bool shape = c.size() >= 2 && (c[0].code() == protocol::kIp4 || c[0].code() == protocol::kIp6) &&
               c[1].code() == protocol::kTcp &&
               (c.size() == 2 || (c.size() == 3 && c[2].code() == protocol::kP2p));
  if (!shape) return failf("not a TCP address: {}", addr.toString());
  boost::system::error_code ec;
  // The error_code overload reports a bad literal as a result instead of throwing.
  auto ip = asio::ip::make_address(c[0].valueText(), ec);
  if (ec) return failf("not a TCP address: {}", addr.toString());
  BytesView port = c[1].value();
  if (port.size() != 2) return failf("not a TCP address: {}", addr.toString());
  // The port is stored high byte first: 0x0f 0xa1 gives 15 * 256 + 161 = 4001.
  return asio::ip::tcp::endpoint(ip, static_cast<uint16_t>((port[0] << 8) | port[1]));
}

bool isTcpAddr(const Multiaddr& addr) { return tcpEndpoint(addr).has_value(); }

Multiaddr tcpMultiaddr(const asio::ip::tcp::endpoint& ep) {
  auto ip = ep.address();
  std::string text =
      fmt::format("/{}/{}/tcp/{}", ip.is_v4() ? "ip4" : "ip6", ip.to_string(), ep.port());
  auto m = Multiaddr::parse(text);
  return m ? *m : Multiaddr();
}

Task<Result<std::shared_ptr<TcpConn>>> dialTcp(Executor ex, asio::ip::tcp::endpoint ep) {
  // The socket's strand is made here, before connecting, so later work on the connection can be
  // serialised on it.
  asio::ip::tcp::socket socket(asio::make_strand(ex));
  auto [ec] = co_await socket.async_connect(ep, kNoThrow);
  if (ec) co_return fail(fromSystem(ec, "dial tcp"));
  co_return std::make_shared<TcpConn>(std::move(socket));
}

}  // namespace korvel::libp2p
