#pragma once
// Which listen addresses the shard network accepts, and the QUIC address derived from a TCP one.

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::p2pnet {

// Used when the caller gives no listen address.
inline constexpr std::string_view kDefaultListenAddr = "/ip4/0.0.0.0/tcp/4001";

// Accepts exactly /ip4|ip6/<addr>/tcp/<port>, and with quicAllowed also
// /ip4|ip6/<addr>/udp/<port>/quic-v1. Values are not judged beyond parsing.
Result<void> validateListenAddr(std::string_view addr, bool quicAllowed);

// "/ip4/A/tcp/P" → "/ip4/A/udp/P/quic-v1" (the same for ip6); blanks around the text are
// ignored.
Result<std::string> QUICListenAddr(std::string_view tcpListenAddr);

}  // namespace korvel::p2pnet
