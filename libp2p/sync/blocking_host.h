#pragma once
// Blocking forms of the host calls, and stream handlers that run as plain functions on a
// worker pool instead of the network threads. Never call these from a network thread.

#include <functional>

#include <boost/asio/thread_pool.hpp>

#include "libp2p/host/host.h"
#include "libp2p/sync/blocking_stream.h"

namespace korvel::libp2p {

using BlockingHandler = std::function<void(BlockingStream&)>;

// The handler runs on `workers` (which must outlive the registration); a stream the handler
// leaves open is closed after it.
void setBlockingStreamHandler(Host& host, std::string protocol, asio::thread_pool& workers,
                              BlockingHandler handler);

Result<> connectBlocking(Host& host, const PeerInfo& peer, TimePoint deadline = {});
Result<BlockingStream> newStreamBlocking(Host& host, const PeerId& peer,
                                         const std::vector<std::string>& protocols,
                                         TimePoint deadline = {});

}  // namespace korvel::libp2p
