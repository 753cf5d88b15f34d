/*
 * Feeds AnnounceAddrs lists of address texts and compares the resulting texts in order, covering
 * replacement, a public host that cannot be used, and addresses that must stay as they are.
 */
#include "p2pnet/announce.h"

#include <gtest/gtest.h>

namespace korvel::p2pnet {
namespace {

using libp2p::Multiaddr;

std::vector<Multiaddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<Multiaddr> out;
  for (const char* t : texts) out.push_back(Multiaddr::parse(t).value());
  return out;
}

std::vector<std::string> texts(const std::vector<Multiaddr>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.toString());
  return out;
}

constexpr const char* kRelay = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

// Four addresses become three: both TCP addresses over IPv4 turn into the same text, and the first
// keeps its place before the IPv6 one.
TEST(AnnounceAddrs, PublicHostReplacesTheIp4OfEachAddress) {
  auto host = addrs({"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.5/tcp/4001", "/ip6/::1/tcp/4001",
                     "/ip4/10.0.0.2/udp/4001/quic-v1"});
  EXPECT_EQ(texts(AnnounceAddrs(host, "203.0.113.7")),
            (std::vector<std::string>{"/ip4/203.0.113.7/tcp/4001", "/ip6/::1/tcp/4001",
                                      "/ip4/203.0.113.7/udp/4001/quic-v1"}));
}

// A host name, an empty text and an IPv6 literal do not form a valid /ip4/ address, so nothing is
// replaced. Duplicates are still dropped, which is why three addresses give two.
TEST(AnnounceAddrs, AddressesStayWhenThePublicHostIsNoIp4Literal) {
  auto host =
      addrs({"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.5/tcp/4001", "/ip4/127.0.0.1/tcp/4001"});
  const std::vector<std::string> want{"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.5/tcp/4001"};
  EXPECT_EQ(texts(AnnounceAddrs(host, "miner.example.com")), want);
  EXPECT_EQ(texts(AnnounceAddrs(host, "")), want);
  EXPECT_EQ(texts(AnnounceAddrs(host, "::1")), want);
}

TEST(AnnounceAddrs, OnlyIp4AddressesOfTwoOrMoreComponentsChange) {
  // A named string, because addrs takes C pointers and the text is compared again below.
  std::string circuit = std::string("/p2p/") + kRelay + "/p2p-circuit";
  auto host = addrs({"/ip4/1.2.3.4", circuit.c_str(), "/dns4/example.com/tcp/1"});
  EXPECT_EQ(texts(AnnounceAddrs(host, "203.0.113.7")),
            (std::vector<std::string>{"/ip4/1.2.3.4", circuit, "/dns4/example.com/tcp/1"}));
  // Only the leading IP changes; the relay's peer id and the circuit part behind it must survive.
  auto relayed =
      addrs({(std::string("/ip4/10.0.0.1/tcp/1/p2p/") + kRelay + "/p2p-circuit").c_str()});
  EXPECT_EQ(texts(AnnounceAddrs(relayed, "203.0.113.7")),
            (std::vector<std::string>{std::string("/ip4/203.0.113.7/tcp/1/p2p/") + kRelay +
                                      "/p2p-circuit"}));
  EXPECT_TRUE(AnnounceAddrs({}, "203.0.113.7").empty());
}

}  // namespace
}  // namespace korvel::p2pnet
