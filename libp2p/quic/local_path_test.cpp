#include "libp2p/quic/local_path.h"

#include <gtest/gtest.h>

namespace korvel::libp2p::quic {
namespace {

using Udp = asio::ip::udp;

struct PathCase {
  const char* address;
  bool local;
};

TEST(LocalPathTest, OnlyDestinationsOnThisHostGetMoreThanTheStandardSize) {
  for (const PathCase& c :
       {PathCase{"127.0.0.1", true}, PathCase{"127.0.0.2", true}, PathCase{"::1", true},
        // Documentation addresses: never this host's, routed or not.
        PathCase{"192.0.2.1", false}, PathCase{"2001:db8::1", false}}) {
    SCOPED_TRACE(c.address);
    const Udp::endpoint to(asio::ip::make_address(c.address), 4001);
    const auto payload = localPathUdpPayload(to);
    if (!c.local) {
      EXPECT_FALSE(payload);
      continue;
    }
    if (to.address().is_v6() && !payload) continue;  // a host without IPv6 loopback
    ASSERT_TRUE(payload);
    EXPECT_GT(*payload, kStandardUdpPayload);
    // A UDP datagram's own bounds (IPv4 total length, IPv6 payload length).
    EXPECT_LE(*payload, to.address().is_v4() ? 65'507u : 65'527u);
  }
}

}  // namespace
}  // namespace korvel::libp2p::quic
