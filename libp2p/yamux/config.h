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
  // Streams the peer may have open at once; more are refused with RST.
  size_t maxInboundStreams = 128;
  // Receive credit of the session: the bytes the peer may send that no reader has taken yet
  // (granted windows plus buffered data), over all streams. An inbound stream whose initial
  // window does not fit is refused; a window grows only while there is room.
  uint64_t maxReceiveCredit = 32 * 1024 * 1024;
  // Of the host's receive credit (shared by all its sessions), what the sessions from one
  // remote address may hold together (0: no share of their own): a quarter, so streams from
  // one machine that nobody reads, over any number of connections, leave the rest to others.
  uint64_t maxReceiveCreditPerAddress = 64 * 1024 * 1024;
  // Bytes a stream may have queued for the socket before its writer waits.
  size_t maxQueuedPerStream = 1024 * 1024;
  // The same for all streams of the session together: a peer that stops reading holds no more.
  size_t maxQueuedPerSession = 4 * 1024 * 1024;
};

}  // namespace korvel::libp2p::yamux
