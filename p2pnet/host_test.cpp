/*
 * Covers the sorting of listen addresses by transport and the building of hosts that really listen
 * on loopback. Hosts are made through the fixture's make(), which keeps those that started so that
 * TearDown() can close them. The tests then look at identity, error texts and connections between
 * two hosts. Listen ports are mostly 0, so hosts can run side by side without clashing.
 */
#include "p2pnet/host.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "p2pnet/connect_peer.h"
#include "p2pnet/listen_addr.h"
#include "util/log.h"

namespace korvel::p2pnet {
namespace {

namespace fs = std::filesystem;
using libp2p::Host;
using libp2p::IoThreads;
using libp2p::PrivateKey;

TEST(PlanListenAddrsTest, DefaultAndForms) {
  auto none = planListenAddrs({}, false);
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->tcp.size(), 1u);
  EXPECT_EQ(none->tcp[0].toString(), "/ip4/0.0.0.0/tcp/4001");
  EXPECT_TRUE(none->quic.empty());

  const std::vector<std::string> both = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1",
                                         "/ip6/::1/tcp/5"};
  // The given order survives within each transport: the IPv6 address is third in the input and
  // second in the TCP list.
  auto on = planListenAddrs(both, true);
  ASSERT_TRUE(on.has_value()) << on.error().text();
  ASSERT_EQ(on->tcp.size(), 2u);
  EXPECT_EQ(on->tcp[1].toString(), "/ip6/::1/tcp/5");
  ASSERT_EQ(on->quic.size(), 1u);
  EXPECT_EQ(on->quic[0].toString(), "/ip4/127.0.0.1/udp/0/quic-v1");

  // The first refusal comes back as validateListenAddr words it.
  auto off = planListenAddrs(both, false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().text(), validateListenAddr(both[1], false).error().text());
  // Validation has to stop this one. The split only counts components, and with three of them
  // (ip4, tcp, ws) the address would land in the QUIC list.
  const std::vector<std::string> ws = {"/ip4/127.0.0.1/tcp/1/ws"};
  EXPECT_FALSE(planListenAddrs(ws, true).has_value());
}

class NewHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvel-newhost-XXXXXX").string();
    // mkdtemp() writes the final name over the X characters in place, so tmpl is copied to dir_
    // only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The closes need running I/O threads; io_ is declared ahead of hosts_ and is therefore
    // destroyed after them.
    for (auto& h : hosts_) libp2p::runSync(io_.executor(), h->close());
    std::error_code ec;
    // With an error code this overload reports a failed removal there and does not throw out of
    // the teardown.
    fs::remove_all(dir_, ec);
  }
  std::shared_ptr<Host> keep(std::shared_ptr<Host> h) {
    hosts_.push_back(h);
    return h;
  }
  Result<std::shared_ptr<Host>> make(const std::string& keyPath,
                                     std::vector<std::string> addrs = {"/ip4/127.0.0.1/tcp/0"},
                                     std::optional<PrivateKey> key = std::nullopt,
                                     bool quic = false) {
    // Relay and hole punching stay off, which also leaves port reuse off in the host's config.
    auto h = NewHost(io_.executor(), keyPath, addrs, std::move(key), false, false, quic);
    // Only a started host is kept; when listening fails, NewHost() has closed the host itself.
    if (h) keep(*h);
    return h;
  }

  IoThreads io_{2};
  std::string dir_;
  std::vector<std::shared_ptr<Host>> hosts_;
};

TEST_F(NewHostTest, TwoHostsOnLoopbackConnect) {
  auto server = make(dir_ + "/keys/identity.key");
  ASSERT_TRUE(server.has_value()) << server.error().text();
  auto client = make("");
  ASSERT_TRUE(client.has_value()) << client.error().text();

  EXPECT_EQ((*server)->config().yamux.writeTimeout, std::chrono::milliseconds(120'000));
  ASSERT_EQ((*server)->listenAddrs().size(), 1u);
  // Port 0 lets the system choose, and the host reports the port it was really bound to. That is
  // the address the client needs for dialling.
  EXPECT_NE((*server)->listenAddrs()[0].toString(), "/ip4/127.0.0.1/tcp/0");

  auto addrs = (*server)->listenAddrs();
  auto ok = ConnectPeer(**client, (*server)->id(), addrs);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ((*client)->connectedness((*server)->id()), libp2p::Connectedness::kConnected);
  // Connected already: no new dial, so even no addresses will do.
  EXPECT_TRUE(ConnectPeer(**client, (*server)->id(), {}).has_value());
  // Still a single connection, so the second ConnectPeer() call did not open another.
  EXPECT_EQ((*client)->connections((*server)->id()).size(), 1u);
}

TEST_F(NewHostTest, IdentitySources) {
  const std::string path = dir_ + "/identity.key";
  auto first = make(path);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The first host is still running, so the equal ids come from the key file and not from a reused
  // host.
  auto again = make(path);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ((*first)->id(), (*again)->id());

  // A given key wins, and the key path is then neither read nor written.
  auto key = PrivateKey::generateSecp256k1().value();
  const std::string unused = dir_ + "/unused/identity.key";
  auto given = make(unused, {"/ip4/127.0.0.1/tcp/0"}, key);
  ASSERT_TRUE(given.has_value()) << given.error().text();
  EXPECT_EQ((*given)->id(), libp2p::PeerId::fromPublicKey(key.publicKey()));
  // The directory did not exist before, so a key written to that path would have had to create it.
  EXPECT_FALSE(fs::exists(dir_ + "/unused"));

  auto a = make("");
  auto b = make("");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE((*a)->id(), (*b)->id());
}

TEST_F(NewHostTest, GarbageKeyFileStopsTheHost) {
  const std::string path = dir_ + "/identity.key";
  { std::ofstream(path) << "not a key"; }
  auto h = make(path);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().text().starts_with("identity key " + path + ": ")) << h.error().text();
  // A failed load must leave the file alone: writing a new key over it would lose the old identity
  // for good.
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a key");
}

TEST_F(NewHostTest, BadListenAddressIsReturnedUnchanged) {
  auto h = make("", {"/dns4/example.com/tcp/1"});
  ASSERT_FALSE(h.has_value());
  // The text passes through planListenAddrs() and NewHost() without the "libp2p host" prefix that
  // later failures get.
  EXPECT_EQ(h.error().text(), validateListenAddr("/dns4/example.com/tcp/1", false).error().text());
}

TEST_F(NewHostTest, HostFailureIsWrapped) {
  auto first = make("");
  ASSERT_TRUE(first.has_value());
  // The first host stays open and holds this port, so the second can be created but fails in
  // listen(). This depends on port reuse being off.
  auto taken = (*first)->listenAddrs()[0].toString();
  auto second = make("", {taken});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().text().starts_with("libp2p host: listen " + taken))
      << second.error().text();
}

TEST_F(NewHostTest, QuicSwitchListensAndDialsOverQuic) {
  auto server =
      make("", {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"}, std::nullopt, true);
  ASSERT_TRUE(server.has_value()) << server.error().text();
  const auto addrs = (*server)->listenAddrs();
  // The order is fixed, because NewHost() puts the TCP addresses ahead of the QUIC ones.
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_TRUE(addrs[0].toString().starts_with("/ip4/127.0.0.1/tcp/"));
  ASSERT_TRUE(addrs[1].toString().starts_with("/ip4/127.0.0.1/udp/"));
  EXPECT_TRUE(addrs[1].toString().ends_with("/quic-v1"));

  // A client with QUIC on reaches it by the QUIC address alone.
  auto client = make("", {"/ip4/127.0.0.1/tcp/0"}, std::nullopt, true);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  // The TCP address is left out on purpose, so a connection can only have come about over QUIC.
  libp2p::PeerInfo info{(*server)->id(), {addrs[1]}};
  auto r = libp2p::runSync(io_.executor(), (*client)->connect(info));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto conns = (*client)->connections((*server)->id());
  ASSERT_FALSE(conns.empty());
  EXPECT_TRUE(conns[0]->remoteAddr.toString().ends_with("/quic-v1"));

  // Without the switch the same address is not dialled.
  auto tcpOnly = make("", {"/ip4/127.0.0.1/tcp/0"});
  ASSERT_TRUE(tcpOnly.has_value());
  // This client has only the TCP transport, so the one address in info is unusable to it and the
  // error says so, rather than reporting a failed dial.
  auto refused = libp2p::runSync(io_.executor(), (*tcpOnly)->connect(info));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("no dialable addresses"), std::string::npos)
      << refused.error().text();
}

}  // namespace
}  // namespace korvel::p2pnet
