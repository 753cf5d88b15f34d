/*
 * Checks the key for direct, relayed, name-based and empty addresses; the transport and port after
 * an IP must not change it.
 */
#include "libp2p/multiformats/limit_address.h"

#include <gtest/gtest.h>

namespace korvel::libp2p {
namespace {

TEST(LimitAddress, CountsByIpOrByRelay) {
  const std::string relay =
      "/ip4/198.51.100.7/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/"
      "p2p-circuit";
  struct Case {
    std::string addr;
    std::string key;
  } cases[] = {
      {"/ip4/127.0.0.2/tcp/4001", "127.0.0.2"},
      {"/ip4/127.0.0.2/udp/9/quic-v1", "127.0.0.2"},
      {"/ip6/::1/tcp/4001", "::1"},
      {relay, relay},
      {"/dns4/example.com/tcp/1", "/dns4/example.com/tcp/1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Parsing refuses empty text, so the empty case uses a default-constructed address.
    Multiaddr m;
    if (!c.addr.empty()) m = Multiaddr::parse(c.addr).value();
    EXPECT_EQ(limitAddress(m), c.key) << c.addr;
  }
}

}  // namespace
}  // namespace korvel::libp2p
