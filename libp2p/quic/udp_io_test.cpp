#include "libp2p/quic/udp_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvel::libp2p::quic {
namespace {

using Udp = asio::ip::udp;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    endpoint_ = Udp::endpoint(asio::ip::address_v4::loopback(), ntohs(sa.sin_port));
  }
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }
  const Udp::endpoint& endpoint() const { return endpoint_; }

 private:
  int fd_;
  Udp::endpoint endpoint_;
};

// Packets laid end to end: count - 1 of segment bytes and a shorter last one, each filled with
// its own index so a mixed-up order shows.
Bytes packetRun(size_t count, size_t segment, size_t last) {
  Bytes out;
  for (size_t i = 0; i < count; ++i)
    out.insert(out.end(), i + 1 < count ? segment : last, uint8_t(i));
  return out;
}

// Reads until want datagrams came, waiting for the socket in between.
std::vector<std::pair<Udp::endpoint, Bytes>> receiveAll(UdpReceiver& r, int fd, size_t want) {
  std::vector<std::pair<Udp::endpoint, Bytes>> got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;  // a datagram lost: fail, do not hang
    auto batch = r.receive();
    if (!batch) break;
    for (const auto& d : *batch) got.emplace_back(d.from, Bytes(d.data, d.data + d.size));
  }
  return got;
}

struct Case {
  const char* name;
  bool gso;
  bool gro;
  bool kernelRefusesGso;
};

class UdpIoTest : public ::testing::TestWithParam<Case> {};

TEST_P(UdpIoTest, APacketRunArrivesAsTheSameDatagramsInOrder) {
  const Case& c = GetParam();
  Socket from;
  Socket to;
  // With checksums switched off the kernel refuses segmentation with EINVAL.
  int on = 1;
  if (c.kernelRefusesGso) {
    ASSERT_EQ(setsockopt(from.fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  }
  UdpSender sender(from.fd(), c.gso);
  UdpReceiver receiver(to.fd(), c.gro);

  constexpr size_t kCount = 40;
  constexpr size_t kSegment = 1452;
  constexpr size_t kLast = 77;
  const Bytes run = packetRun(kCount, kSegment, kLast);
  sender.send(to.endpoint(), run.data(), run.size(), kSegment);
  // A lone packet after the run, and a run that is one packet long.
  const Bytes lone(500, 0xee);
  sender.send(to.endpoint(), lone.data(), lone.size(), lone.size());

  auto got = receiveAll(receiver, to.fd(), kCount + 1);
  ASSERT_EQ(got.size(), kCount + 1);
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first, from.endpoint());
    EXPECT_EQ(got[i].second, Bytes(i + 1 < kCount ? kSegment : kLast, uint8_t(i)));
  }
  EXPECT_EQ(got[kCount].second, lone);
  if (c.kernelRefusesGso) {
    EXPECT_FALSE(sender.gso());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpIoTest,
                         ::testing::Values(Case{"segmented_coalesced", true, true, false},
                                           Case{"segmented_plain_reads", true, false, false},
                                           Case{"one_call_per_packet", false, true, false},
                                           Case{"kernel_refuses_segmentation", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpReceiverTest, ReportsOfEarlierSendsAreSkippedAndAnEmptyQueueReadsEmpty) {
  Socket a;
  UdpReceiver receiver(a.fd());
  {
    // Sending to a closed port queues an ICMP error on a connected socket's next read.
    Socket gone;
    const auto port = gone.endpoint();
    ASSERT_EQ(::connect(a.fd(), static_cast<const sockaddr*>(port.data()),
                        static_cast<socklen_t>(port.size())),
              0);
  }
  const uint8_t byte = 1;
  ASSERT_EQ(::send(a.fd(), &byte, 1, 0), 1);
  // Give the error a moment through poll; the read must not fail on it either way.
  pollfd p{a.fd(), POLLIN | POLLERR, 0};
  ::poll(&p, 1, 1'000);
  auto r = receiver.receive();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace korvel::libp2p::quic
