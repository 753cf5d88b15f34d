/*
 * Checks splitting, PeerInfo building and re-joining on one table of addresses, so that the three
 * agree on each case, and then the error paths.
 */
#include "libp2p/crypto/peer_info.h"

#include <gtest/gtest.h>

namespace korvel::libp2p {
namespace {

constexpr const char* kRelay = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
constexpr const char* kPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

TEST(PeerInfo, SplitsTheTrailingPeerId) {
  struct Case {
    std::string addr;
    std::string transport;
    const char* id;  // nullptr: none
  };
  // The relay cases differ in their last component: ending in a peer id splits there, while ending
  // in p2p-circuit gives no id although the relay's id comes earlier.
  const Case cases[] = {
      {std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kPeer, "/ip4/1.2.3.4/tcp/1", kPeer},
      {std::string("/p2p/") + kPeer, "", kPeer},
      {std::string("/p2p/") + kRelay + "/p2p-circuit/p2p/" + kPeer,
       std::string("/p2p/") + kRelay + "/p2p-circuit", kPeer},
      {std::string("/p2p/") + kRelay + "/p2p-circuit", "", nullptr},
      {"/ip4/1.2.3.4/tcp/1", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto addr = Multiaddr::parse(c.addr).value();
    auto [transport, id] = splitPeerId(addr);
    if (c.id == nullptr) {
      EXPECT_FALSE(id);
      // Without an id the address comes back whole, so the transport column is unused for these
      // cases.
      EXPECT_EQ(transport, addr);
      EXPECT_FALSE(peerInfoFromP2pAddr(addr));
      continue;
    }
    ASSERT_TRUE(id);
    EXPECT_EQ(id->toString(), c.id);
    EXPECT_EQ(transport.toString(), c.transport);
    auto info = peerInfoFromP2pAddr(c.addr).value();
    EXPECT_EQ(info.id, *id);
    EXPECT_EQ(info.addrs.size(), c.transport.empty() ? 0u : 1u);
    // Appending the id to the split-off part must rebuild the input, even when that part is empty.
    EXPECT_EQ(withPeerId(transport, *id), addr);
  }
  EXPECT_EQ(peerInfoFromP2pAddr("/ip4/1.2.3.4/tcp/1").error().text(),
            "multiaddr /ip4/1.2.3.4/tcp/1 does not end with /p2p/<peer id>");
  EXPECT_FALSE(peerInfoFromP2pAddr("not a multiaddr"));
}

}  // namespace
}  // namespace korvel::libp2p
