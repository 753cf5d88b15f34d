#pragma once
// QUIC connection settings. Windows start small and grow as readers take data, so one
// connection holds at most maxConnectionWindow unread bytes, and all connections sharing one
// receive budget together at most its limit (plus minConnectionWindow each).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "libp2p/quic/receive_budget.h"

namespace korvel::libp2p::quic {

struct Config {
  // Streams the peer may have open at once.
  uint64_t maxIncomingStreams = 256;
  uint64_t initialStreamWindow = 512 * 1024;
  uint64_t maxStreamWindow = 16 * 1024 * 1024;
  uint64_t initialConnectionWindow = 1024 * 1024;
  uint64_t maxConnectionWindow = 24 * 1024 * 1024;
  // The window a connection gets when the budget cannot take initialConnectionWindow: enough
  // to go on slowly, small enough that hundreds of connections hold little.
  uint64_t minConnectionWindow = 64 * 1024;
  // Connection windows of all endpoints made with copies of this Config (one host's): half of
  // yamux's host-wide credit, so the two together stay well below the daemon's memory goal.
  std::shared_ptr<ReceiveBudget> receiveBudget = std::make_shared<ReceiveBudget>(128 * 1024 * 1024);
  // The largest UDP payload we take, announced to peers (the receive buffers hold 64 KiB).
  uint64_t maxUdpPayload = 65'527;
  // Written but unacknowledged bytes a stream holds before write() waits.
  size_t streamSendBuffer = 4 * 1024 * 1024;
  std::chrono::milliseconds idleTimeout{30'000};
  std::chrono::milliseconds keepAlive{15'000};
  std::chrono::milliseconds handshakeTimeout{30'000};
  // Inbound handshakes under way at once; more Initial packets are dropped.
  size_t maxPendingInbound = 64;
  // How long close() waits for the peer to acknowledge what the streams wrote.
  std::chrono::milliseconds closeFlushTimeout{2'000};
};

}  // namespace korvel::libp2p::quic
