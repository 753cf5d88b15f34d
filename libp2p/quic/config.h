#pragma once
// QUIC connection settings. Windows start small and grow with the round trip (ngtcp2 tunes
// them), so one connection holds at most maxConnectionWindow unread bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvel::libp2p::quic {

struct Config {
  // Streams the peer may have open at once.
  uint64_t maxIncomingStreams = 256;
  uint64_t initialStreamWindow = 512 * 1024;
  uint64_t maxStreamWindow = 16 * 1024 * 1024;
  uint64_t initialConnectionWindow = 1024 * 1024;
  uint64_t maxConnectionWindow = 24 * 1024 * 1024;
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
