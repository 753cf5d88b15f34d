// Identify push: connected peers hear of our new addresses without asking.

#include <thread>

#include <gtest/gtest.h>

#include "libp2p/host/eventually_test_wait.h"
#include "libp2p/host/host.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"

namespace korvel::libp2p {
namespace {

using testpeer::eventually;

using namespace std::chrono_literals;

class IdentifyPushTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& h : hosts_) runSync(io_.executor(), h->close());
  }
  std::shared_ptr<Host> makeHost() {
    HostConfig cfg(*PrivateKey::generateEd25519());
    cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    // All peers here share one address: one report of where we are seen is taken.
    cfg.observedAddrConfirmations = 1;
    auto h = *Host::create(io_.executor(), cfg);
    EXPECT_TRUE(runSync(io_.executor(), h->listen()).has_value());
    hosts_.push_back(h);
    return h;
  }
  void connect(const std::shared_ptr<Host>& from, const std::shared_ptr<Host>& to) {
    auto r = runSync(io_.executor(), from->connect(PeerInfo{to->id(), to->listenAddrs()}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  IoThreads io_{2};
  std::vector<std::shared_ptr<Host>> hosts_;
};

TEST_F(IdentifyPushTest, PeersLearnANewRelayedAddress) {
  auto x = makeHost();
  auto y = makeHost();
  connect(y, x);
  ASSERT_TRUE(eventually([&] { return !x->peerStore().protocols(y->id()).empty(); }));
  const Multiaddr relayed = *Multiaddr::parse(
      "/ip4/192.0.2.1/tcp/4001/p2p/12D3KooWSdLibYZoFgFaNirMC7gZtRiCiznC6VdgZx5aQKmfLYih/"
      "p2p-circuit");
  x->setRelayAddrs({relayed});
  EXPECT_TRUE(eventually([&] {
    auto known = y->peerStore().addrs(x->id());
    return std::find(known.begin(), known.end(), relayed) != known.end();
  }));
}

TEST_F(IdentifyPushTest, PeersHearAgainWhenWeAreSeenAtANewAddress) {
  auto x = makeHost();
  auto y = makeHost();
  auto z = makeHost();
  connect(x, y);
  ASSERT_TRUE(eventually([&] { return x->observedAddrs().size() == 1; }));
  // Both identifies done: from here on only a push tells Y anything.
  ASSERT_TRUE(eventually([&] { return !y->peerStore().protocols(x->id()).empty(); }));
  auto heard = std::make_shared<std::atomic<int>>(0);
  const uint64_t listening = y->addIdentifyListener([heard, id = x->id()](const PeerId& p) {
    if (p == id) ++*heard;
  });
  // Z sees X at another port: X tells Y.
  connect(x, z);
  ASSERT_TRUE(eventually([&] { return x->observedAddrs().size() == 2; }));
  EXPECT_TRUE(eventually([&] { return heard->load() > 0; }));
  y->removeIdentifyListener(listening);
}

}  // namespace
}  // namespace korvel::libp2p
