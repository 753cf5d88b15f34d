#pragma once
// Two connected TCP streams over 127.0.0.1, each on its own strand; for tests and benchmarks.

#include <memory>
#include <utility>

#include "libp2p/io/tcp_conn.h"

namespace korvel::libp2p {

Task<Result<std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>>>> loopbackPair(
    Executor ex);

}  // namespace korvel::libp2p
