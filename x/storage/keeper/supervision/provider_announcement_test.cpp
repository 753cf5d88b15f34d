/*
 * Checks announcements against a miner whose record already holds an endpoint, a peer id and one
 * address, so that replaced and kept values can be told apart. Successful calls are followed
 * through the response, the provider record, the miner record and the event. Refusals are compared
 * by text on a dropped branch, and one runs on the live store to show that it writes nothing.
 */
#include "x/storage/keeper/supervision/provider_announcement.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "x/storage/keeper/supervision/proof_fixture.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/miner_peer_id.h"

namespace korvel::storage {
namespace {

using testing::bech;

// Starts from a miner with known old contact data; each test adjusts the message from
// announcement() and submits it.
class AnnounceTest : public testing::ProofTest {
 protected:
  AnnounceTest() {
    editMiner(address_, [](v1::Miner& m) {
      m.set_endpoint("https://old.example:443");
      m.set_peer_id("old-peer");
      m.add_peer_addrs("/ip4/10.0.0.1/tcp/1");
    });
    // Drops whatever the set-up emitted, so the tests can count exactly one announcement event.
    clearEvents();
  }
  // Valid as it stands: no peer id, no addresses and no expiry, which selects the default
  // lifetime.
  v1::MsgAnnounceProvider announcement() const {
    v1::MsgAnnounceProvider m;
    m.set_signer(address_);
    m.set_endpoint("https://miner.example:8443");
    m.set_capacity_bytes(111);
    m.set_stored_bytes(22);
    m.set_shard_count(3);
    return m;
  }
  std::string refusal(const v1::MsgAnnounceProvider& m) {
    auto branch = ctx().CacheContext();
    auto r = AnnounceProvider(k(), branch.ctx(), m);
    return r ? std::string("ok") : r.error().text();
  }
  // Derived from the miner's own key, because a peer id belonging to another key is refused.
  std::string peerId() { return PeerIDForPublicKey(testing::compressedHex(key_)).value(); }
};

TEST_F(AnnounceTest, WritesTheProviderRecordAndRefreshesTheMiner) {
  v1::MsgAnnounceProvider m = announcement();
  // The surrounding blanks must be gone from the stored id, and likewise from both addresses.
  m.set_peer_id("  " + peerId() + "\n");
  m.add_peer_addrs(" /ip4/127.0.0.1/tcp/4001 ");
  m.add_peer_addrs("\t/ip6/::1/tcp/4001");

  auto r = AnnounceProviderAs(k(), ctx(), m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->miner_address(), address_);
  // No expiry was announced, so the default of 600 seconds from the block time applies.
  EXPECT_EQ(r->expires_at_unix(), now() + 600);

  auto provider = k().GetProvider(ctx(), address_);
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->miner_address(), address_);
  EXPECT_EQ(provider->public_key(), testing::compressedHex(key_));
  EXPECT_EQ(provider->endpoint(), "https://miner.example:8443");
  EXPECT_EQ(provider->capacity_bytes(), 111u);
  EXPECT_EQ(provider->stored_bytes(), 22u);
  EXPECT_EQ(provider->shard_count(), 3u);
  EXPECT_EQ(provider->last_seen_unix(), now());
  EXPECT_EQ(provider->expires_at_unix(), now() + 600);

  const v1::Miner got = miner(address_);
  EXPECT_EQ(got.last_announced_at_unix(), now());
  EXPECT_EQ(got.endpoint(), "https://miner.example:8443");
  EXPECT_EQ(got.peer_id(), peerId());
  EXPECT_EQ(std::vector<std::string>(got.peer_addrs().begin(), got.peer_addrs().end()),
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4001"}));
  // The announced sizes are the provider record's only.
  EXPECT_EQ(got.capacity_bytes(), 1ull << 40);
  EXPECT_NE(got.stored_bytes(), 22u);

  auto events = eventsOf("korvel.storage.announce_provider");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(attrs(events[0]), (std::vector<std::pair<std::string, std::string>>{
                                  {"miner", address_},
                                  {"endpoint", "https://miner.example:8443"},
                                  {"expires_at_unix", std::to_string(now() + 600)},
                                  {"last_announced_at_unix", std::to_string(now())}}));
}

TEST_F(AnnounceTest, EmptyEndpointAndPeerIdKeepTheMinersButAreReported) {
  v1::MsgAnnounceProvider m = announcement();
  m.set_endpoint("");
  // Blanks only: trimmed to nothing, this counts as no peer id, so the old id and its address
  // stay.
  m.set_peer_id("   ");
  // One second ahead is the earliest expiry accepted; the refusal table shows that the current
  // second is already too late.
  m.set_expires_at_unix(now() + 1);
  auto r = AnnounceProvider(k(), ctx(), m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->expires_at_unix(), now() + 1);

  const v1::Miner got = miner(address_);
  EXPECT_EQ(got.endpoint(), "https://old.example:443");
  EXPECT_EQ(got.peer_id(), "old-peer");
  ASSERT_EQ(got.peer_addrs_size(), 1);
  EXPECT_EQ(got.last_announced_at_unix(), now());
  EXPECT_EQ(k().GetProvider(ctx(), address_)->endpoint(), "");
  EXPECT_EQ(k().GetProvider(ctx(), address_)->expires_at_unix(), now() + 1);

  auto events = eventsOf("korvel.storage.announce_provider");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes[1].key, "endpoint");
  EXPECT_EQ(events[0].attributes[1].value, "");
}

TEST_F(AnnounceTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(v1::MsgAnnounceProvider&)> setup;
    std::string text;
  };
  // Every row starts from a fresh valid announcement and spoils one thing, either in the message
  // or in the miner's stored status.
  const std::vector<Case> cases = {
      {"UnknownMiner", [](v1::MsgAnnounceProvider& m) { m.set_signer(bech(0x51)); },
       "miner not found"},
      {"Exiting",
       [this](v1::MsgAnnounceProvider&) {
         editMiner(address_, [](v1::Miner& x) { x.set_status("exiting"); });
       },
       "miner status exiting: miner is not in a valid state for this operation"},
      {"ExpiryNow", [this](v1::MsgAnnounceProvider& m) { m.set_expires_at_unix(now()); },
       "provider record already expired: invalid request"},
      {"ExpiryPast", [this](v1::MsgAnnounceProvider& m) { m.set_expires_at_unix(now() - 50); },
       "provider record already expired: invalid request"},
      {"AddressesWithoutPeerId",
       [](v1::MsgAnnounceProvider& m) { m.add_peer_addrs("/ip4/1.2.3.4/tcp/1"); },
       "peer_id is required when peer addresses are announced: invalid request"},
      {"PeerIdOfAnotherKey",
       [this](v1::MsgAnnounceProvider& m) {
         // A well-formed id, but made from a different key, so only the comparison with the
         // miner's key can reject it.
         m.set_peer_id(PeerIDForPublicKey(testing::compressedHex(otherKey_)).value());
       },
       "peer id " + PeerIDForPublicKey(testing::compressedHex(otherKey_)).value() +
           " is not derived from this miner's key (expected " + peerId() + "): invalid request"},
  };
  for (const Case& c : cases) {
    v1::MsgAnnounceProvider m = announcement();
    c.setup(m);
    EXPECT_EQ(refusal(m), c.text) << c.name;
    // The exiting row edits the live record rather than the branch; without this reset the rows
    // after it would fail on the miner's status.
    editMiner(address_, [](v1::Miner& x) { x.set_status("active"); });
  }
}

TEST_F(AnnounceTest, ADegradedMinerMayAnnounce) {
  editMiner(address_, [](v1::Miner& m) { m.set_status("degraded"); });
  EXPECT_EQ(refusal(announcement()), "ok");
}

TEST_F(AnnounceTest, ARefusalWritesNothing) {
  v1::MsgAnnounceProvider m = announcement();
  m.set_expires_at_unix(now());
  const auto before = dump();
  // Called on the live context, not on a branch, so that a write made before the refusal would
  // show up in the dump.
  auto r = AnnounceProvider(k(), ctx(), m);
  ASSERT_FALSE(r);
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(storageEvents().empty());
}

}  // namespace
}  // namespace korvel::storage
