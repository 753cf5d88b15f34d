#pragma once
// TCP addresses in multiaddr form, and dialling.

#include <boost/asio/ip/tcp.hpp>

#include "libp2p/io/tcp_conn.h"
#include "libp2p/multiformats/multiaddr.h"

namespace korvel::libp2p {

// The endpoint of "/ip4|ip6/<addr>/tcp/<port>" (a trailing /p2p/<id> is allowed); an error for
// anything else, names included: the host dials IP literals only.
Result<asio::ip::tcp::endpoint> tcpEndpoint(const Multiaddr& addr);
bool isTcpAddr(const Multiaddr& addr);
Multiaddr tcpMultiaddr(const asio::ip::tcp::endpoint& ep);

// Connects a socket on a strand of its own.
Task<Result<std::shared_ptr<TcpConn>>> dialTcp(Executor ex, asio::ip::tcp::endpoint ep);

}  // namespace korvel::libp2p
