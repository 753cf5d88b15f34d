/*
 * Pins down which miners count as reachable, routable and open to new shards, how many bytes each
 * may still take, and the key it is grouped by. The tests start from a miner that passes, change
 * one thing and compare the result with a table, so a failing row points at the rule it broke. Two
 * builders supply those miners: one reachable through a public endpoint, the other only through
 * its peer id and addresses. Each case builds its own miner, so rows share no state and their
 * order does not matter.
 */
#include "x/storage/types/eligibility.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::storage {
namespace eligibility_test {

// The two constants belong together: the "as announced" case passes only while this peer id is the
// one derived from this key. Replacing one means replacing the other.
const std::string kKey = "0x0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kPeerId = "16Uiu2HAm3cuhhRL2msUuLF62KRSfneFDx94RsuouyW25Ho42cFMq";
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Carries no peer id or peer addresses, so the public endpoint alone makes it routable. A case
// that spoils the endpoint therefore makes it unroutable unless it also adds a peer.
v1::Miner activeMiner() {
  v1::Miner m;
  m.set_miner_address("korvel1miner");
  m.set_public_key(kKey);
  m.set_status("active");
  m.set_endpoint("https://miner.example:9000");
  return m;
}

// The loopback endpoint is not usable, which leaves the peer id and its single address as the only
// way in.
v1::Miner p2pOnlyMiner() {
  v1::Miner m = activeMiner();
  m.set_endpoint("http://127.0.0.1:9000");
  m.set_peer_id(kPeerId);
  m.add_peer_addrs("/ip4/203.0.113.9/tcp/4001");
  return m;
}

TEST(MinerRoutable, StatusAddressAndReachability) {
  struct Case {
    std::string name;
    std::function<void(v1::Miner&)> change;
    bool routable;
  };
  // The status is compared exactly, so "Active" with a capital letter is refused. The last two
  // rows differ only in the peer data, which shows that a private endpoint does no harm when the
  // peer can be reached.
  const std::vector<Case> cases = {
      {"public endpoint", [](v1::Miner&) {}, true},
      {"degraded", [](v1::Miner& m) { m.set_status("degraded"); }, false},
      {"exiting", [](v1::Miner& m) { m.set_status("exiting"); }, false},
      {"Active", [](v1::Miner& m) { m.set_status("Active"); }, false},
      {"no address", [](v1::Miner& m) { m.clear_miner_address(); }, false},
      {"private endpoint", [](v1::Miner& m) { m.set_endpoint("10.0.0.5:9000"); }, false},
      {"private endpoint, peer reachable",
       [](v1::Miner& m) {
         m.set_endpoint("10.0.0.5:9000");
         m.set_peer_id(kPeerId);
         m.add_peer_addrs("/ip4/203.0.113.9/tcp/4001");
       },
       true},
  };
  for (const auto& c : cases) {
    v1::Miner m = activeMiner();
    c.change(m);
    EXPECT_EQ(MinerRoutable(m), c.routable) << c.name;
  }
}

TEST(PeerReachable, IdMustBeTheKeysAndAddressesValid) {
  struct Case {
    std::string name;
    std::function<void(v1::Miner&)> change;
    bool reachable;
  };
  // Blanks around the id are tolerated, but an id of nothing but blanks counts as none. The "other
  // id" row swaps just the last character, and the "bad key" row changes only the prefix to "0X",
  // so neither can pass on a loose comparison.
  const std::vector<Case> cases = {
      {"as announced", [](v1::Miner&) {}, true},
      {"id with blanks", [](v1::Miner& m) { m.set_peer_id(" " + kPeerId + "\n"); }, true},
      {"no id", [](v1::Miner& m) { m.clear_peer_id(); }, false},
      {"blank id", [](v1::Miner& m) { m.set_peer_id("  "); }, false},
      {"no addresses", [](v1::Miner& m) { m.clear_peer_addrs(); }, false},
      {"other id", [](v1::Miner& m) { m.set_peer_id(kPeerId.substr(0, kPeerId.size() - 1) + "r"); },
       false},
      {"bad key", [](v1::Miner& m) { m.set_public_key("0X" + kKey.substr(2)); }, false},
      {"bad address", [](v1::Miner& m) { m.add_peer_addrs("not-a-multiaddr"); }, false},
      {"nine addresses",
       [](v1::Miner& m) {
         // The base miner already has one address, so eight more make nine. All nine are well
         // formed, which leaves their number as the reason for refusal.
         for (int i = 0; i < 8; ++i) m.add_peer_addrs("/ip4/203.0.113.9/tcp/4001");
       },
       false},
  };
  for (const auto& c : cases) {
    v1::Miner m = p2pOnlyMiner();
    c.change(m);
    EXPECT_EQ(PeerReachable(m), c.reachable) << c.name;
    // Status and miner address stay intact in these rows, so routability has to follow peer
    // reachability exactly.
    EXPECT_EQ(MinerRoutable(m), c.reachable) << c.name;  // its endpoint is loopback
  }
}

TEST(MinerAssignmentEligibleAt, FailuresSuspensionAndAnnouncementAge) {
  const int64_t now = 1'700'000'000;
  struct Case {
    std::string name;
    std::function<void(v1::Miner&)> change;
    int64_t ttl;
    bool eligible;
  };
  // Both time limits are tested at their edge. With a ttl of 600, an announcement 600 seconds old
  // still counts and one of 601 does not; a suspension until now is over, while one until now + 1
  // still holds. A ttl of 0 or -1 turns the age check off, even for a miner that never announced.
  const std::vector<Case> cases = {
      {"announced 600 s ago", [](v1::Miner&) {}, 600, true},
      {"announced 601 s ago", [&](v1::Miner& m) { m.set_last_announced_at_unix(now - 601); }, 600,
       false},
      {"announced in the future", [&](v1::Miner& m) { m.set_last_announced_at_unix(now + 50); },
       600, true},
      {"never announced", [](v1::Miner& m) { m.clear_last_announced_at_unix(); }, 600, false},
      {"never announced, no ttl", [](v1::Miner& m) { m.clear_last_announced_at_unix(); }, 0, true},
      {"stale, negative ttl", [&](v1::Miner& m) { m.set_last_announced_at_unix(1); }, -1, true},
      {"one failure", [](v1::Miner& m) { m.set_consecutive_failures(1); }, 600, false},
      {"suspended", [&](v1::Miner& m) { m.set_delivery_suspend_until_unix(now + 1); }, 600, false},
      {"suspension ends now", [&](v1::Miner& m) { m.set_delivery_suspend_until_unix(now); }, 600,
       true},
      {"not routable", [](v1::Miner& m) { m.set_status("degraded"); }, 600, false},
  };
  for (const auto& c : cases) {
    v1::Miner m = activeMiner();
    m.set_last_announced_at_unix(now - 600);
    c.change(m);
    EXPECT_EQ(MinerAssignmentEligibleAt(now, c.ttl, m), c.eligible) << c.name;
  }
  // An announcement at second 1, seen from the largest int64 time, must come out as stale instead
  // of wrapping into a small age.
  v1::Miner m = activeMiner();
  m.set_last_announced_at_unix(1);
  EXPECT_FALSE(MinerAssignmentEligibleAt(std::numeric_limits<int64_t>::max(), 600, m));
}

struct WeightCase {
  std::string name;
  uint64_t capacity, used, reserved, penalty;
  std::string stake;
  uint64_t bytesPerKvl;
  uint64_t capped, weight;
};

TEST(AssignmentWeightBytes, CapacityStakeCapAndCommittedBytes) {
  const uint64_t tb = 1'000'000'000'000;
  // Only whole KVL count: a stake of 2500000000000000000 is 2.5 KVL and backs 2 * tb. Below 1 KVL
  // the cap is 0, and so is the weight, because the weight of 1 is for miners that declare no
  // capacity. An empty, zero or negative stake leaves the capacity uncapped. In "saturating sum",
  // a wrapping sum of three kMax would be kMax - 2 and leave 2 bytes free instead of 0.
  const std::vector<WeightCase> cases = {
      {"fully committed", 1000, 400, 300, 300, "", 0, 1000, 0},
      {"over committed", 1000, 900, 300, 0, "", 0, 1000, 0},
      {"room left", 1000, 100, 200, 50, "", 0, 1000, 650},
      {"no capacity, nothing held", 0, 0, 0, 0, "", 0, 0, 1},
      {"no capacity, holds bytes", 0, 5, 0, 0, "", 0, 0, 0},
      {"stake caps", 5 * tb, 0, 0, 0, "2500000000000000000", tb, 2 * tb, 2 * tb},
      {"stake caps, used", 5 * tb, tb, 0, 0, "2500000000000000000", tb, 2 * tb, tb},
      {"stake above capacity", tb, 0, 0, 0, "9000000000000000000", tb, tb, tb},
      {"stake below 1 KVL", 5 * tb, 0, 0, 0, "999999999999999999", tb, 0, 0},
      {"zero stake", 5 * tb, 0, 0, 0, "0", tb, 5 * tb, 5 * tb},
      {"no stake", 5 * tb, 0, 0, 0, "", tb, 5 * tb, 5 * tb},
      {"negative stake", 5 * tb, 0, 0, 0, "-5000000000000000000", tb, 5 * tb, 5 * tb},
      {"cap off", 5 * tb, 0, 0, 0, "1000000000000000000", 0, 5 * tb, 5 * tb},
      {"cap past 64 bits", 5 * tb, 0, 0, 0, "1000000000000000000000000000", kMax, 5 * tb, 5 * tb},
      {"huge stake", 7, 0, 0, 0,
       "115792089237316195423570985008687907853269984665640564039457584007913129639935", kMax, 7,
       7},
      {"saturating sum", kMax, kMax, kMax, kMax, "", 0, kMax, 0},
  };
  for (const auto& c : cases) {
    v1::Miner m = activeMiner();
    m.set_capacity_bytes(c.capacity);
    m.set_used_bytes(c.used);
    m.set_reserved_bytes(c.reserved);
    m.set_capacity_penalty_bytes(c.penalty);
    m.set_stake(c.stake);
    v1::Params params;
    params.set_reward_capacity_bytes_per_kvl(c.bytesPerKvl);
    EXPECT_EQ(StakeCappedCapacityBytes(m, params), c.capped) << c.name;
    EXPECT_EQ(AssignmentWeightBytes(m, params), c.weight) << c.name;
  }
}

TEST(MinerCorrelationKey, EndpointHostElseFirstAddressIp) {
  v1::Miner m = activeMiner();
  // The endpoint wins although an address is present, and its scheme, port, path and letter case
  // leave no trace in the key.
  m.set_endpoint("HTTPS://Miner.Example:9000/x");
  m.add_peer_addrs("/ip4/203.0.113.9/tcp/4001");
  EXPECT_EQ(MinerCorrelationKey(m), "miner.example");

  // A blank endpoint has no host, so the addresses decide. The dns4 entry is passed over, and of
  // the two IPs the earlier one is taken.
  m.set_endpoint("  ");
  m.clear_peer_addrs();
  m.add_peer_addrs("/dns4/miner.example/tcp/4001");
  m.add_peer_addrs("/ip4/203.0.113.9/tcp/4001");
  m.add_peer_addrs("/ip4/198.51.100.7/tcp/4001");
  EXPECT_EQ(MinerCorrelationKey(m), "203.0.113.9");

  // A name in a peer address never becomes the key, even when there is nothing else to group by.
  m.clear_peer_addrs();
  m.add_peer_addrs("/dns4/miner.example/tcp/4001");
  EXPECT_EQ(MinerCorrelationKey(m), "");
  m.clear_peer_addrs();
  EXPECT_EQ(MinerCorrelationKey(m), "");
}

}  // namespace
}  // namespace korvel::storage
