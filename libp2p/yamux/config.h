#pragma once
// yamux session settings. The defaults are the protocol's and the common implementations'.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvel::libp2p::yamux {

inline constexpr uint32_t kInitialWindow = 256 * 1024;

struct Config {
  uint32_t maxWindow = 16 * 1024 * 1024;  // receive windows grow up to this
  // Data bytes per frame we send: header and data fill one secure-channel frame exactly.
  uint32_t maxFrameData = 65519 - 12;
  bool keepAlive = true;
  std::chrono::milliseconds keepAliveInterval{30'000};
  // A frame write that stalls this long, or a keep-alive ping unanswered this long, ends the
  // session.
  std::chrono::milliseconds writeTimeout{10'000};
  size_t maxStreams = 1000;  // open streams per session, both directions
  // Bytes a stream may have queued for the socket before its writer waits.
  size_t maxQueuedPerStream = 1024 * 1024;
};

}  // namespace korvel::libp2p::yamux
