#include "libp2p/quic/udp_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "util/os_error.h"

namespace korvel::libp2p::quic {

namespace {

using Udp = asio::ip::udp;

// Slots per recvmmsg call; each holds one datagram or one coalesced run of them.
constexpr size_t kSlots = 8;
constexpr size_t kSlotBytes = 65'536;
// Datagrams per sendmmsg call when segmentation is off.
constexpr size_t kSendBatch = 64;

// An error that a later read should not see again: it reports an earlier send.
bool sendReport(int e) {
  return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EINTR;
}

// The kernel refuses segmentation itself, not this packet run: no checksum offload (EIO),
// checksums switched off or a route that cannot carry it (EINVAL), no support at all.
bool gsoRefused(int e) {
  return e == EIO || e == EINVAL || e == EOPNOTSUPP || e == ENOPROTOOPT || e == ENOTSUP;
}

Udp::endpoint toEndpoint(const sockaddr_storage& sa, socklen_t len) {
  Udp::endpoint ep;
  const size_t n = std::min<size_t>(len, ep.capacity());
  std::memcpy(ep.data(), &sa, n);
  ep.resize(n);
  return ep;
}

}  // namespace

UdpReceiver::UdpReceiver(int fd, bool gro) : fd_(fd) {
  int on = 1;
  gro_ = gro && setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  // Not value-initialised: only the pages datagrams land on are ever touched.
  buffers_.reset(new uint8_t[kSlots * kSlotBytes]);
}

Result<std::span<const DatagramView>> UdpReceiver::receive() {
  out_.clear();
  std::array<mmsghdr, kSlots> msgs;
  std::array<iovec, kSlots> iovs;
  std::array<sockaddr_storage, kSlots> names;
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(int))>, kSlots> controls;
  int got = -1;
  while (got < 0) {
    for (size_t i = 0; i < kSlots; ++i) {
      iovs[i] = {buffers_.get() + i * kSlotBytes, kSlotBytes};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs[i].msg_hdr.msg_control = controls[i].data();
        msgs[i].msg_hdr.msg_controllen = controls[i].size();
      }
    }
    got = recvmmsg(fd_, msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return std::span<const DatagramView>{};
      if (!sendReport(e)) return fail(osError("udp receive", "", e));
    }
  }
  for (int i = 0; i < got; ++i) {
    const msghdr& h = msgs[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;  // larger than any QUIC datagram
    size_t segment = msgs[i].msg_len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<size_t>(size);
      }
    }
    const Udp::endpoint from = toEndpoint(names[i], h.msg_namelen);
    const uint8_t* base = buffers_.get() + static_cast<size_t>(i) * kSlotBytes;
    for (size_t off = 0; off < msgs[i].msg_len; off += segment) {
      out_.push_back({from, base + off, std::min<size_t>(segment, msgs[i].msg_len - off)});
    }
  }
  return std::span<const DatagramView>(out_);
}

void UdpSender::send(const Udp::endpoint& to, const uint8_t* data, size_t size, size_t segment) {
  if (size == 0) return;
  if (!gso_ || size <= segment || size > kMaxSegmentedBytes) {
    sendEach(to, data, size, segment);
    return;
  }
  iovec iov{const_cast<uint8_t*>(data), size};
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> control{};
  msghdr h{};
  h.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  h.msg_namelen = static_cast<socklen_t>(to.size());
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control.data();
  h.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto seg = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  for (;;) {
    if (sendmsg(fd_, &h, MSG_DONTWAIT) >= 0) return;
    const int e = errno;
    if (e == EINTR) continue;
    if (gsoRefused(e)) {
      gso_ = false;
      sendEach(to, data, size, segment);
    }
    return;
  }
}

void UdpSender::sendEach(const Udp::endpoint& to, const uint8_t* data, size_t size,
                         size_t segment) {
  std::array<mmsghdr, kSendBatch> msgs;
  std::array<iovec, kSendBatch> iovs;
  size_t off = 0;
  while (off < size) {
    size_t n = 0;
    for (; n < kSendBatch && off < size; ++n) {
      const size_t len = std::min(segment, size - off);
      iovs[n] = {const_cast<uint8_t*>(data + off), len};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
      msgs[n].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      off += len;
    }
    size_t done = 0;
    while (done < n) {
      const int sent =
          sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (errno == EINTR) continue;
      // A full buffer or an error of this one destination: the rest would fare no better.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      ++done;  // skip the datagram that failed
    }
  }
}

}  // namespace korvel::libp2p::quic
