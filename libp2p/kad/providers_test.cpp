/*
 * Drives a ProviderStore through expiry, renewal, its caps and its eviction, with times passed in
 * by hand so that days go by without waiting. Each test builds a store with small limits, adds
 * records for freshly made peers, and then reads the outcome back through get, sweep and the
 * counters. The from argument decides which path a full store takes: records without it count as
 * our own and are never dropped, while records with an address can be dropped to make room. The
 * last test repeats one flood against four different caps.
 */
#include "libp2p/kad/providers.h"

#include <gtest/gtest.h>

namespace korvel::libp2p::kad {
namespace {

using namespace std::chrono_literals;

// Makes a new key pair on each call, so two calls with the same n still give two different peers.
// n shows up only in the port, for example 4001 for n = 1.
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
  // With 48h of validity a expires at t0 + 48h and b at t0 + 58h, so both are there at 47h and
  // only b at 49h.
  ASSERT_TRUE(store.add(key, b, t0 + 10h));

  EXPECT_EQ(store.get(key, t0 + 47h).size(), 2u);
  auto later = store.get(key, t0 + 49h);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, b.id);

  // Renewal: a's record lives on with its new addresses.
  PeerInfo moved{a.id, {Multiaddr::parse("/ip4/10.0.0.9/tcp/1").value()}};
  // The renewal at 40h moves a's expiry to t0 + 88h, which is why a is still returned at 50h, past
  // its first expiry. It is expected at index 0, ahead of b, and the record count stays at 2.
  ASSERT_TRUE(store.add(key, moved, t0 + 40h));
  auto renewed = store.get(key, t0 + 50h);
  ASSERT_EQ(renewed.size(), 2u);
  EXPECT_EQ(renewed[0].addrs, moved.addrs);
  EXPECT_EQ(store.records(), 2u);

  // Nothing has expired at 57h. At 59h b goes (its time was 58h), and a second past 88h a goes
  // too, taking the key with it.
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

  // No from is given here, so there is no record that may be dropped and a full store has to
  // refuse. k1 takes two providers and k2 one, which reaches both the key cap of 2 and the record
  // cap of 3. The last refusal is down to the record cap, since k2 itself has room for a second
  // provider.
  EXPECT_TRUE(store.add(toBytes("k1"), provider(1), now));
  EXPECT_TRUE(store.add(toBytes("k1"), provider(2), now));
  EXPECT_FALSE(store.add(toBytes("k1"), provider(3), now)) << "per key";
  EXPECT_TRUE(store.add(toBytes("k2"), provider(4), now));
  EXPECT_FALSE(store.add(toBytes("k3"), provider(5), now)) << "keys";
  EXPECT_FALSE(store.add(toBytes("k2"), provider(6), now)) << "records in all";
  EXPECT_EQ(store.records(), 3u);
  EXPECT_EQ(store.keys(), 2u);

  // A second store is needed because the first is full. The provider comes with 1 + 5 = 6
  // addresses; the record is accepted and the surplus cut to the limit of 2.
  ProviderStore addrs(limits);
  PeerInfo many = provider(7);
  for (int i = 0; i < 5; ++i) {
    many.addrs.push_back(Multiaddr::parse("/ip4/10.0.1.1/tcp/" + std::to_string(i + 1)).value());
  }
  ASSERT_TRUE(addrs.add(toBytes("k"), many, now));
  EXPECT_EQ(addrs.get(toBytes("k"), now).at(0).addrs.size(), 2u);
  // The key has one record and room for another, so this refusal comes from the blank provider and
  // not from a cap.
  EXPECT_FALSE(addrs.add(toBytes("k"), PeerInfo{}, now));
}

TEST(ProviderStore, CapsPerPeerAndPerAddress) {
  ProviderLimits limits;
  limits.maxPerPeer = 2;
  limits.maxPerAddress = 3;
  ProviderStore store(limits);
  const TimePoint now = Clock::now();
  const PeerInfo a = provider(1);
  const PeerInfo b = provider(2);
  const PeerInfo c = provider(3);
  EXPECT_TRUE(store.add(toBytes("k1"), a, now, "127.0.0.2"));
  EXPECT_TRUE(store.add(toBytes("k2"), a, now, "127.0.0.2"));
  EXPECT_FALSE(store.add(toBytes("k3"), a, now, "127.0.0.2")) << "per peer";
  // Peer a already holds its two records, yet this passes because the pair of k1 and a exists. It
  // also moves that record's expiry to now + 49h, which the sweep below depends on.
  EXPECT_TRUE(store.add(toBytes("k1"), a, now + 1h, "127.0.0.2")) << "a renewal is no new record";
  EXPECT_TRUE(store.add(toBytes("k3"), b, now, "127.0.0.2"));
  // b holds a single record, so its own cap of 2 is not what stops it: the address has reached 3,
  // two from a and one from b.
  EXPECT_FALSE(store.add(toBytes("k4"), b, now, "127.0.0.2")) << "per address";
  EXPECT_TRUE(store.add(toBytes("k4"), c, now, "127.0.0.1"));
  EXPECT_EQ(store.recordsFrom("127.0.0.2"), 3u);
  EXPECT_EQ(store.recordsFrom("127.0.0.1"), 1u);
  // Expiry gives the places back.
  EXPECT_EQ(store.sweep(now + 48h + 30min), 3u);
  // The default validity of 48h applies. The records of k2, k3 and k4 ended at now + 48h and were
  // swept; the renewed k1 lasts until 49h and is the one left for this address.
  EXPECT_EQ(store.recordsFrom("127.0.0.2"), 1u);
  EXPECT_TRUE(store.add(toBytes("k5"), b, now + 48h + 30min, "127.0.0.2"));
}

// A full store (or a full key) drops the oldest record of the address holding most, never our
// own, so a flood from one address cannot keep anyone else's record out.
TEST(ProviderStore, FullStoreDropsTheOldestOfTheHeaviestHolder) {
  // Each case lowers one cap and leaves the others at their defaults, so the named cap is the one
  // that forces the eviction.
  struct Case {
    const char* name;
    ProviderLimits limits;
    bool oneKey;  // the flood and the honest records under one key
  };
  ProviderLimits byRecords;
  byRecords.maxRecords = 8;
  ProviderLimits byBytes;
  byBytes.maxBytes = 8 * 400;  // a record of one address is about 350 bytes here
  ProviderLimits byKeys;
  byKeys.maxKeys = 8;
  ProviderLimits perKey;
  perKey.maxPerKey = 8;
  const std::vector<Case> cases = {
      {"records", byRecords, false},
      {"bytes", byBytes, false},
      {"keys", byKeys, false},
      {"per key", perKey, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderStore store(c.limits);
    const TimePoint now = Clock::now();
    // In the per key case everything lands under "shared", so the records compete within one key.
    // Otherwise each record has a key of its own.
    auto keyOf = [&](const std::string& k) { return toBytes(c.oneKey ? "shared" : k); };
    const PeerInfo ours = provider(0);
    ASSERT_TRUE(store.add(keyOf("ours"), ours, now));
    const PeerInfo honest = provider(1);
    ASSERT_TRUE(store.add(keyOf("honest-1"), honest, now, "127.0.0.1"));
    // A flood of identities from one address, until it fills the store and then some.
    std::vector<PeerInfo> flood;
    // Where the cap is eight records, ours and honest-1 leave six places for the flood. From
    // flood-6 on, each newcomer costs the flood its oldest record, so flood-14 to flood-19 are
    // left at the end.
    for (int i = 0; i < 20; ++i) {
      flood.push_back(provider(100 + i));
      // The result is ignored on purpose: what counts is what the store holds afterwards.
      store.add(keyOf("flood-" + std::to_string(i)), flood.back(), now, "127.0.0.2");
    }
    EXPECT_LE(store.records(), 8u);
    // Still taken: the honest peer's next record, in place of the flood's oldest.
    const size_t before = store.recordsFrom("127.0.0.2");
    // Under the shared key the first honest peer would merely renew its record; a different peer
    // makes this a new one in all four cases.
    const PeerInfo other = provider(2);  // another peer at the honest address
    ASSERT_TRUE(store.add(keyOf("honest-2"), other, now, "127.0.0.1"));
    EXPECT_EQ(store.recordsFrom("127.0.0.2"), before - 1);
    EXPECT_EQ(store.recordsFrom("127.0.0.1"), 2u);
    // The flood goes on and only ever replaces its own.
    for (int i = 20; i < 30; ++i) {
      store.add(keyOf("flood-" + std::to_string(i)), provider(100 + i), now, "127.0.0.2");
    }
    EXPECT_EQ(store.recordsFrom("127.0.0.1"), 2u);
    // Looks records up at the same now they were added with, so a missing one was evicted and not
    // expired.
    auto has = [&](const std::string& k, const PeerInfo& p) {
      for (const auto& got : store.get(keyOf(k), now)) {
        if (got.id == p.id) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("ours", ours));
    EXPECT_TRUE(has("honest-1", honest));
    EXPECT_TRUE(has("honest-2", other));
    EXPECT_FALSE(has("flood-0", flood[0])) << "the oldest went first";
    EXPECT_GT(store.recordsFrom("127.0.0.2"), 0u);
  }
}

}  // namespace
}  // namespace korvel::libp2p::kad
