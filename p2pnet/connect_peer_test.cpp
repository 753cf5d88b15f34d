#include "p2pnet/connect_peer.h"

#include <gtest/gtest.h>

#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"

namespace korvel::p2pnet {
namespace {

using libp2p::Host;
using libp2p::HostConfig;
using libp2p::Multiaddr;
using libp2p::PeerId;
using libp2p::PrivateKey;

class ConnectPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostConfig cfg(PrivateKey::generateEd25519().value());
    cfg.listenAddrs = {Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
    host_ = Host::create(io_.executor(), cfg).value();
    ASSERT_TRUE(libp2p::runSync(io_.executor(), host_->listen()).has_value());
  }
  void TearDown() override { libp2p::runSync(io_.executor(), host_->close()); }

  libp2p::IoThreads io_{1};
  std::shared_ptr<Host> host_;
};

TEST_F(ConnectPeerTest, RefusesNoPeerAndItself) {
  auto none = ConnectPeer(*host_, PeerId(), host_->listenAddrs());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "p2pnet: provider is required");
  auto self = ConnectPeer(*host_, host_->id(), host_->listenAddrs());
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().text(), "p2pnet: refusing to dial this host");
}

TEST_F(ConnectPeerTest, CircuitsThroughThisHostAreNotDialled) {
  auto target = PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());
  auto relay = PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());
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
  for (const auto& a : host_->peerStore().addrs(target)) known.push_back(a.toString());
  EXPECT_EQ(known, (std::vector<std::string>{addrs[1].toString(), addrs[2].toString()}));
}

}  // namespace
}  // namespace korvel::p2pnet
