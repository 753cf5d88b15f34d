/*
 * Joins two sockets of the same process through a temporary acceptor and wraps each in a TcpConn,
 * the connecting side first in the pair.
 */
#include "libp2p/io/loopback_pair.h"

#include "libp2p/io/net_error.h"

namespace korvel::libp2p {

Task<Result<std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>>>> loopbackPair(
    Executor ex) {
  using asio::ip::tcp;
  // Port 0 lets the system pick a free port, which local_endpoint() then reports, so pairs made in
  // parallel do not clash.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  tcp::socket client(asio::make_strand(ex));
  tcp::socket server(asio::make_strand(ex));
  auto endpoint = acceptor.local_endpoint();
  // Connect first: the listen backlog holds the connection until accept takes it.
  auto [cec] = co_await client.async_connect(endpoint, kNoThrow);
  if (cec) co_return fail(fromSystem(cec, "loopback connect"));
  auto [aec] = co_await acceptor.async_accept(server, kNoThrow);
  if (aec) co_return fail(fromSystem(aec, "loopback accept"));
  co_return std::pair{std::make_shared<TcpConn>(std::move(client)),
                      std::make_shared<TcpConn>(std::move(server))};
}

}  // namespace korvel::libp2p
