#include "libp2p/kad/providers.h"

#include <gtest/gtest.h>

namespace korvel::libp2p::kad {
namespace {

using namespace std::chrono_literals;

PeerInfo provider(int n) {
  auto id = PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());
  return {id, {Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(4000 + n)).value()}};
}

TEST(ProviderStore, RecordsExpireAndRenew) {
  ProviderLimits limits;
  limits.validity = 48h;
  ProviderStore store(limits);
  const TimePoint t0 = Clock::now();
  const Bytes key = toBytes("key");
  const PeerInfo a = provider(1);
  const PeerInfo b = provider(2);
  ASSERT_TRUE(store.add(key, a, t0));
  ASSERT_TRUE(store.add(key, b, t0 + 10h));

  EXPECT_EQ(store.get(key, t0 + 47h).size(), 2u);
  auto later = store.get(key, t0 + 49h);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, b.id);

  // Renewal: a's record lives on with its new addresses.
  PeerInfo moved{a.id, {Multiaddr::parse("/ip4/10.0.0.9/tcp/1").value()}};
  ASSERT_TRUE(store.add(key, moved, t0 + 40h));
  auto renewed = store.get(key, t0 + 50h);
  ASSERT_EQ(renewed.size(), 2u);
  EXPECT_EQ(renewed[0].addrs, moved.addrs);
  EXPECT_EQ(store.records(), 2u);

  EXPECT_EQ(store.sweep(t0 + 57h), 0u);
  EXPECT_EQ(store.sweep(t0 + 59h), 1u);
  EXPECT_EQ(store.get(key, t0 + 59h).size(), 1u);
  EXPECT_EQ(store.sweep(t0 + 88h + 1s), 1u);
  EXPECT_EQ(store.records(), 0u);
  EXPECT_EQ(store.keys(), 0u);
}

TEST(ProviderStore, CapsBoundWhatAPeerCanMakeUsHold) {
  ProviderLimits limits;
  limits.maxKeys = 2;
  limits.maxPerKey = 2;
  limits.maxRecords = 3;
  limits.maxAddrsPerProvider = 2;
  ProviderStore store(limits);
  const TimePoint now = Clock::now();

  EXPECT_TRUE(store.add(toBytes("k1"), provider(1), now));
  EXPECT_TRUE(store.add(toBytes("k1"), provider(2), now));
  EXPECT_FALSE(store.add(toBytes("k1"), provider(3), now)) << "per key";
  EXPECT_TRUE(store.add(toBytes("k2"), provider(4), now));
  EXPECT_FALSE(store.add(toBytes("k3"), provider(5), now)) << "keys";
  EXPECT_FALSE(store.add(toBytes("k2"), provider(6), now)) << "records in all";
  EXPECT_EQ(store.records(), 3u);
  EXPECT_EQ(store.keys(), 2u);

  ProviderStore addrs(limits);
  PeerInfo many = provider(7);
  for (int i = 0; i < 5; ++i) {
    many.addrs.push_back(Multiaddr::parse("/ip4/10.0.1.1/tcp/" + std::to_string(i + 1)).value());
  }
  ASSERT_TRUE(addrs.add(toBytes("k"), many, now));
  EXPECT_EQ(addrs.get(toBytes("k"), now).at(0).addrs.size(), 2u);
  EXPECT_FALSE(addrs.add(toBytes("k"), PeerInfo{}, now));
}

}  // namespace
}  // namespace korvel::libp2p::kad
