#pragma once
// Batched datagram I/O on a non-blocking UDP socket. Reads take many datagrams per system call
// (recvmmsg, with the kernel's UDP_GRO coalescing where it has it); writes hand the kernel a
// run of equal-sized packets in one call (UDP_SEGMENT), one call per packet only where the
// kernel refuses that. Per-packet system calls were the bulk of QUIC's cost.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "libp2p/io/task.h"
#include "util/error.h"

namespace korvel::libp2p::quic {

// A received datagram; data stays valid until the next receive().
struct DatagramView {
  asio::ip::udp::endpoint from;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class UdpReceiver {
 public:
  // gro: ask the kernel to coalesce runs of datagrams (quietly off where it cannot).
  explicit UdpReceiver(int fd, bool gro = true);

  // One read of up to a few queued datagrams or coalesced runs of them; empty when nothing is
  // queued. Errors that report earlier sends (ICMP port unreachable and the like) are skipped.
  // The views stay valid until the next call.
  Result<std::span<const DatagramView>> receive();
  bool gro() const { return gro_; }

 private:
  int fd_;
  bool gro_ = false;
  std::unique_ptr<uint8_t[]> buffers_;
  std::vector<DatagramView> out_;
};

class UdpSender {
 public:
  // gso: try segmentation offload; it turns itself off the first time the kernel refuses it.
  explicit UdpSender(int fd, bool gso = true) : fd_(fd), gso_(gso) {}

  // Sends the packets laid end to end in data[0, size): each is segment bytes long but the last,
  // which may be shorter. A full socket buffer drops them, which QUIC takes as a loss. Runs
  // longer than kMaxSegmentedBytes go out as separate datagrams.
  void send(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t size, size_t segment);
  bool gso() const { return gso_; }

 private:
  void sendEach(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t size,
                size_t segment);

  int fd_;
  bool gso_;
};

// The most bytes one segmented send may carry (an IPv4 datagram's payload bound, less margin).
inline constexpr size_t kMaxSegmentedBytes = 65'000;

}  // namespace korvel::libp2p::quic
