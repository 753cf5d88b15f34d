/*
 * Checks expiry, the cap on peers and the cap on addresses against a clock moved by hand. The
 * fixture builds stores that read now_ through a callback, so time stands still until a test calls
 * advance, and the results do not depend on how fast it runs.
 */
#include "libp2p/host/peer_store.h"

#include <gtest/gtest.h>

namespace korvel::libp2p::peer_store_test {
namespace {

using namespace std::chrono_literals;

// A fresh key each time, so that no two peers share an id.
PeerId newPeer() { return PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey()); }

Multiaddr tcp(int port) { return *Multiaddr::parse(fmt::format("/ip4/192.0.2.1/tcp/{}", port)); }

class PeerStoreTest : public ::testing::Test {
 protected:
  // The store holds a mutex and cannot be copied or moved; returning it works because it is built
  // directly in the caller's variable. The callback captures this, so the store must not outlive
  // the fixture.
  PeerStore make(size_t maxPeers = 100, size_t maxAddrs = 64) {
    return PeerStore(PeerStoreLimits{10min, maxPeers, maxAddrs}, [this] { return now_; });
  }
  void advance(Clock::duration d) { now_ += d; }
  TimePoint now_ = Clock::now();
};

// Who survives a sweep after the time to live has passed since each peer was last seen.
TEST_F(PeerStoreTest, DisconnectedPeersExpireAndOthersStay) {
  auto store = make();
  const PeerId gone = newPeer(), connected = newPeer(), bootstrap = newPeer(), self = newPeer(),
               leftLater = newPeer();
  store.setSelf(self);
  store.addAddrs(self, {tcp(1)});
  store.addAddrs(gone, {tcp(2)});
  store.addAddrs(connected, {tcp(3)});
  store.connected(connected);
  store.addAddrs(bootstrap, {tcp(4)}, true);
  store.addAddrs(leftLater, {tcp(5)});
  store.connected(leftLater);

  advance(9min);
  store.disconnected(leftLater);  // its time to live starts now
  advance(2min);
  // It is now minute 11. gone was last seen at minute 0, past the 10 minute limit, while leftLater
  // was last seen at minute 9 and is 2 minutes old.
  store.addAddrs(newPeer(), {tcp(6)});  // a new peer sweeps the expired ones

  EXPECT_TRUE(store.addrs(gone).empty());
  EXPECT_FALSE(store.publicKey(gone).has_value());
  EXPECT_EQ(store.addrs(connected), std::vector<Multiaddr>{tcp(3)});
  EXPECT_EQ(store.addrs(bootstrap), std::vector<Multiaddr>{tcp(4)});
  EXPECT_EQ(store.addrs(self), std::vector<Multiaddr>{tcp(1)});
  EXPECT_EQ(store.addrs(leftLater), std::vector<Multiaddr>{tcp(5)});
  // The five are self, connected, bootstrap, leftLater and the new peer.
  EXPECT_EQ(store.size(), 5u);
}

// A flood of new peers stays under the cap; the peers gone longest go first, connected ones
// never.
TEST_F(PeerStoreTest, AFloodOfPeersStaysUnderTheCap) {
  // With a cap of 16 a full store is cut to 14, so two peers go at a time.
  auto store = make(16);
  const PeerId connected = newPeer();
  store.addAddrs(connected, {tcp(1)});
  store.connected(connected);
  const PeerId old = newPeer();
  store.addAddrs(old, {tcp(2)});
  // Makes old older than the whole flood. After 14 flood peers the store is full, and the 15th
  // pushes out old and the first of the flood.
  advance(1s);
  std::vector<PeerId> flood;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(newPeer());
    store.addAddrs(flood.back(), {tcp(100 + i)});
    advance(1ms);
    ASSERT_LE(store.size(), 16u);
  }
  EXPECT_EQ(store.addrs(connected), std::vector<Multiaddr>{tcp(1)});
  EXPECT_TRUE(store.addrs(old).empty());
  EXPECT_EQ(store.addrs(flood.back()), std::vector<Multiaddr>{tcp(299)});
}

TEST_F(PeerStoreTest, APeersAddressesAreCapped) {
  auto store = make(100, 3);
  const PeerId p = newPeer(), self = newPeer();
  store.setSelf(self);
  std::vector<Multiaddr> many;
  for (int i = 0; i < 10; ++i) many.push_back(tcp(i + 1));
  store.addAddrs(p, many);
  // self passes the cap of 3 because setSelf ran before this call.
  store.addAddrs(self, many);
  EXPECT_EQ(store.addrs(p), (std::vector<Multiaddr>{tcp(1), tcp(2), tcp(3)}));
  EXPECT_EQ(store.addrs(self).size(), 10u);
}

}  // namespace
}  // namespace korvel::libp2p::peer_store_test
