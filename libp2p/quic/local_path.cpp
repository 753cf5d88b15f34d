#include "libp2p/quic/local_path.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace korvel::libp2p::quic {

namespace {

// A UDP socket closed on every way out.
class ScratchSocket {
 public:
  explicit ScratchSocket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~ScratchSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScratchSocket(const ScratchSocket&) = delete;
  ScratchSocket& operator=(const ScratchSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<size_t> localPathUdpPayload(const asio::ip::udp::endpoint& to) {
  const bool v4 = to.address().is_v4();
  ScratchSocket s(v4 ? AF_INET : AF_INET6);
  if (s.fd() < 0) return std::nullopt;
  // Connecting a UDP socket only looks the route up; nothing is sent.
  if (::connect(s.fd(), to.data(), static_cast<socklen_t>(to.size())) != 0) return std::nullopt;
  // The kernel answers a destination of our own with itself as the source (and loopback
  // destinations with a loopback source).
  asio::ip::udp::endpoint source;
  socklen_t len = static_cast<socklen_t>(source.capacity());
  if (::getsockname(s.fd(), source.data(), &len) != 0) return std::nullopt;
  source.resize(len);
  const bool local = source.address() == to.address() ||
                     (to.address().is_loopback() && source.address().is_loopback());
  if (!local) return std::nullopt;
  int mtu = 0;
  socklen_t mtuLen = sizeof mtu;
  if (::getsockopt(s.fd(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu, &mtuLen) !=
          0 ||
      mtu <= 0) {
    return std::nullopt;
  }
  // IPv4's total length field and IPv6's payload length field bound a datagram too.
  const size_t payload = v4 ? std::min<size_t>(static_cast<size_t>(mtu), 65'535) - 28
                            : std::min<size_t>(static_cast<size_t>(mtu) - 40, 65'535) - 8;
  if (payload <= kStandardUdpPayload) return std::nullopt;
  return payload;
}

}  // namespace korvel::libp2p::quic
