/*
 * Runs ConnectPeer against real hosts on the loopback interface. The tests cover its refusals, the
 * removal of circuits through the calling host, and the rule that a limited relayed connection
 * does not stop a direct dial. Network work runs on the fixture's I/O thread while the test thread
 * blocks for results.
 */
#include "p2pnet/connect_peer.h"

#include <gtest/gtest.h>

#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/test_relay.h"

namespace korvel::p2pnet {
namespace {

using namespace std::chrono_literals;
using libp2p::Clock;
using libp2p::Connectedness;
using libp2p::Host;
using libp2p::HostConfig;
using libp2p::Multiaddr;
using libp2p::PeerId;
using libp2p::PeerInfo;
using libp2p::PrivateKey;

class ConnectPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostConfig cfg(PrivateKey::generateEd25519().value());
    // Port 0 lets the system pick a free port, so tests do not collide; the real address is read
    // from listenAddrs() after listening.
    cfg.listenAddrs = {Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
    host_ = Host::create(io_.executor(), cfg).value();
    ASSERT_TRUE(libp2p::runSync(io_.executor(), host_->listen()).has_value());
  }
  void TearDown() override {
    // The other hosts close first, then the main one, while the I/O thread is still running to
    // carry out the work.
    for (auto& h : others_) libp2p::runSync(io_.executor(), h->close());
    libp2p::runSync(io_.executor(), host_->close());
  }
  std::shared_ptr<Host> another() {
    HostConfig cfg(PrivateKey::generateEd25519().value());
    cfg.listenAddrs = {Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
    auto h = Host::create(io_.executor(), cfg).value();
    EXPECT_TRUE(libp2p::runSync(io_.executor(), h->listen()).has_value());
    // Kept in the fixture so that TearDown closes the host even when a test ends early.
    others_.push_back(h);
    return h;
  }

  // Declared first and so destroyed last: the hosts use its executor and must be gone before it
  // stops.
  libp2p::IoThreads io_{1};
  std::shared_ptr<Host> host_;
  std::vector<std::shared_ptr<Host>> others_;
};

TEST_F(ConnectPeerTest, RefusesNoPeerAndItself) {
  auto none = ConnectPeer(*host_, PeerId(), host_->listenAddrs());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "p2pnet: provider is required");
  // The addresses are valid, so the refusal rests on the peer id alone.
  auto self = ConnectPeer(*host_, host_->id(), host_->listenAddrs());
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().text(), "p2pnet: refusing to dial this host");
}

TEST_F(ConnectPeerTest, CircuitsThroughThisHostAreNotDialled) {
  auto target = PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());
  auto relay = PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());
  // The first address goes through this host and must be removed; the circuit through another
  // relay and the plain address must stay.
  const std::vector<Multiaddr> addrs = {
      Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + host_->id().toString() + "/p2p-circuit")
          .value(),
      Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + relay.toString() + "/p2p-circuit").value(),
      Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value(),
  };
  // Nothing listens there: the host's own dial error comes back.
  auto r = ConnectPeer(*host_, target, addrs, libp2p::Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  std::vector<std::string> known;
  // The peer store shows which addresses reached the dial, which the connection error alone would
  // not tell.
  for (const auto& a : host_->peerStore().addrs(target)) known.push_back(a.toString());
  EXPECT_EQ(known, (std::vector<std::string>{addrs[1].toString(), addrs[2].toString()}));
}

TEST_F(ConnectPeerTest, ALimitedRelayedConnectionIsNotConnected) {
  auto relayHost = another();
  libp2p::relay::testing::TestRelayOptions limits;
  // With this limit the relayed connection is reported as kLimited, the state the test needs
  // before it dials directly.
  limits.limit = libp2p::relay::Limit{120, 1 << 17};
  auto relay = libp2p::relay::testing::TestRelay::attach(relayHost, limits);
  auto target = another();
  auto targetClient = libp2p::relay::Client::attach(target);
  libp2p::relay::Client::attach(host_);
  const PeerInfo relayInfo{relayHost->id(), relayHost->listenAddrs()};
  // The target reserves a place at the relay first, since a relay forwards circuits only to peers
  // holding a reservation.
  ASSERT_TRUE(
      libp2p::runSync(io_.executor(), targetClient->reserve(relayInfo, Clock::now() + 10s)));
  // Reads as the relay's own address and id, then the circuit marker, then the target behind it.
  const Multiaddr circuit =
      Multiaddr::parse(relayHost->listenAddrs().at(0).toString() + "/p2p/" +
                       relayHost->id().toString() + "/p2p-circuit/p2p/" + target->id().toString())
          .value();
  const std::vector<Multiaddr> viaRelay = {circuit};
  ASSERT_TRUE(ConnectPeer(*host_, target->id(), viaRelay, Clock::now() + 10s));
  // Confirms the starting point: were the state already kConnected, the second call would return
  // early and prove nothing.
  ASSERT_EQ(host_->connectedness(target->id()), Connectedness::kLimited);

  // The limited connection does not stand in for the direct one.
  auto direct = ConnectPeer(*host_, target->id(), target->listenAddrs(), Clock::now() + 10s);
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  // Success alone is not enough, as an early return would succeed too; the changed state proves
  // that a direct connection was made.
  EXPECT_EQ(host_->connectedness(target->id()), Connectedness::kConnected);
}

}  // namespace
}  // namespace korvel::p2pnet
