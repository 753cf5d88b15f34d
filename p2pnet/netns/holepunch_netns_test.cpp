// Hole punching between two hosts, each behind a NAT of its own, made here out of network
// namespaces: the relay in one namespace, each peer in one behind a NAT namespace that
// masquerades and drops unsolicited connections, as home routers do. A peer reaches the other
// through the relay, the relayed connection is upgraded to a direct one, and a shard fetch then
// runs over it. Everything made here is removed again; where the machine refuses namespaces
// the test is skipped and says why.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libp2p/host/interop/js_peer.h"

namespace korvel::p2pnet {
namespace {

using namespace std::chrono_literals;
using libp2p::interop::JsPeer;
using nlohmann::json;

int sh(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The namespaces and their links: relay R routes between two "public" networks (documentation
// ranges, nothing outside this machine); NAT namespaces NA and NB each hide one peer.
class NatLab {
 public:
  NatLab() : tag_(fmt::format("kh{}", ::getpid() % 100000)) {}
  ~NatLab() {
    for (const auto& ns : made_) sh("ip netns del " + ns);
  }

  std::string ns(std::string_view role) const { return tag_ + "-" + std::string(role); }

  // Empty when the machine lets us make namespaces at all.
  std::string probe() {
    if (sh("ip netns add " + ns("probe")) != 0) return "this machine refuses network namespaces";
    sh("ip netns del " + ns("probe"));
    return {};
  }

  void build() {
    for (const char* role : {"r", "na", "a", "nb", "b"}) add(ns(role));
    // R: 203.0.113.1 towards NA, 198.51.100.1 towards NB, and it forwards between them.
    link(ns("r"), "ra", "203.0.113.1/24", ns("na"), "wan", "203.0.113.2/24");
    link(ns("r"), "rb", "198.51.100.1/24", ns("nb"), "wan", "198.51.100.2/24");
    link(ns("na"), "lan", "10.0.1.1/24", ns("a"), "eth0", "10.0.1.2/24");
    link(ns("nb"), "lan", "10.0.2.1/24", ns("b"), "eth0", "10.0.2.2/24");
    for (const char* role : {"r", "na", "nb"}) run(ns(role), "sysctl -w net.ipv4.ip_forward=1");
    run(ns("na"), "ip route add default via 203.0.113.1");
    run(ns("nb"), "ip route add default via 198.51.100.1");
    run(ns("a"), "ip route add default via 10.0.1.1");
    run(ns("b"), "ip route add default via 10.0.2.1");
    nat(ns("na"));
    nat(ns("nb"));
  }

  void run(const std::string& ns, const std::string& cmd) {
    const int rc = sh("ip netns exec " + ns + " " + cmd);
    if (rc != 0) failures_.push_back(fmt::format("{}: {} (exit {})", ns, cmd, rc));
  }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  void add(const std::string& name) {
    if (sh("ip netns add " + name) != 0) {
      failures_.push_back("ip netns add " + name);
      return;
    }
    made_.push_back(name);
    run(name, "ip link set lo up");
  }
  void link(const std::string& ns1, const std::string& if1, const std::string& addr1,
            const std::string& ns2, const std::string& if2, const std::string& addr2) {
    const std::string tmp1 = tag_ + if1 + "1";
    const std::string tmp2 = tag_ + if2 + "2";
    if (sh(fmt::format("ip link add {} type veth peer name {}", tmp1, tmp2)) != 0) {
      failures_.push_back("veth " + tmp1);
      return;
    }
    sh(fmt::format("ip link set {} netns {} name {}", tmp1, ns1, if1));
    sh(fmt::format("ip link set {} netns {} name {}", tmp2, ns2, if2));
    run(ns1, fmt::format("ip addr add {} dev {}", addr1, if1));
    run(ns2, fmt::format("ip addr add {} dev {}", addr2, if2));
    run(ns1, "ip link set " + if1 + " up");
    run(ns2, "ip link set " + if2 + " up");
  }
  // Masquerade out of "wan"; a connection that starts on the wan side is dropped, not refused.
  void nat(const std::string& name) {
    const std::string file = fmt::format("/tmp/{}-nft.conf", name);
    std::ofstream(file)
        << "table ip nat {\n"
           "  chain post { type nat hook postrouting priority 100; oifname \"wan\" masquerade; }\n"
           "}\n"
           "table ip filter {\n"
           "  chain input { type filter hook input priority 0; iifname \"wan\" ct state new drop; "
           "}\n"
           "  chain forward { type filter hook forward priority 0; iifname \"wan\" ct state new "
           "drop; }\n"
           "}\n";
    run(name, "nft -f " + file);
    std::remove(file.c_str());
  }

  std::string tag_;
  std::vector<std::string> made_;
  std::vector<std::string> failures_;
};

Result<std::unique_ptr<JsPeer>> startNode(const std::string& ns, const json& config) {
  return JsPeer::startProgram({"ip", "netns", "exec", ns, KORVEL_NETNS_NODE, config.dump()}, 30s);
}

// With quic, the relay speaks QUIC only, so the peers' observed addresses (the only public
// ones they have) are QUIC ones and the hole is punched for QUIC.
void punchThroughNats(bool quic) {
  NatLab lab;
  if (auto why = lab.probe(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(sh("command -v nft"), 0) << "nft is missing: run ./dev setup (nftables)";
  lab.build();
  ASSERT_TRUE(lab.failures().empty()) << fmt::format("{}", fmt::join(lab.failures(), "\n"));

  const std::string relayPort = quic ? "/udp/4001/quic-v1" : "/tcp/4001";
  auto relay = startNode(
      lab.ns("r"), {{"role", "relay"}, {"listen", "/ip4/0.0.0.0" + relayPort}, {"quic", quic}});
  ASSERT_TRUE(relay.has_value()) << relay.error().text();
  const std::string relayA = "/ip4/203.0.113.1" + relayPort + "/p2p/" + (*relay)->id();
  const std::string relayB = "/ip4/198.51.100.1" + relayPort + "/p2p/" + (*relay)->id();
  const size_t shardSize = 8 * 1024 * 1024 + 3;
  const std::string quicListen = quic ? "/ip4/0.0.0.0/udp/4001/quic-v1" : "";
  auto b = startNode(lab.ns("b"), {{"role", "peer"},
                                   {"listen", "/ip4/0.0.0.0/tcp/4001"},
                                   {"quicListen", quicListen},
                                   {"relay", relayB},
                                   {"shardSize", shardSize}});
  ASSERT_TRUE(b.has_value()) << b.error().text();
  auto a = startNode(lab.ns("a"), {{"role", "peer"},
                                   {"listen", "/ip4/0.0.0.0/tcp/4001"},
                                   {"quicListen", quicListen},
                                   {"relay", relayA},
                                   {"shardSize", 1}});
  ASSERT_TRUE(a.has_value()) << a.error().text();

  // B is not reachable directly: only its relayed address is given.
  const std::string relayed = (*b)->ready().at("relayed").get<std::string>();
  EXPECT_EQ(relayed, relayB + "/p2p-circuit/p2p/" + (*b)->id());
  auto fetched = (*a)->request({{"op", "fetch"},
                                {"peer", (*b)->id()},
                                {"addr", relayed},
                                {"hash", (*b)->ready().at("hash")}},
                               90s);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text();
  // Over the hole: B's NAT's public address and B's port, no relay in between.
  EXPECT_EQ((*fetched)["via"],
            quic ? "/ip4/198.51.100.2/udp/4001/quic-v1" : "/ip4/198.51.100.2/tcp/4001");
  EXPECT_EQ((*fetched)["status"], 0);
  EXPECT_EQ((*fetched)["size"], shardSize);
}

TEST(HolePunchNetnsTest, TwoPeersBehindTheirOwnNatsUpgradeToADirectConnection) {
  punchThroughNats(false);
}

TEST(HolePunchNetnsTest, TwoPeersBehindTheirOwnNatsUpgradeToADirectQuicConnection) {
  punchThroughNats(true);
}

}  // namespace
}  // namespace korvel::p2pnet
