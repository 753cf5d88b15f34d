/*
 * Checks the bit arithmetic on points first and then the table that rests on it. The arithmetic
 * uses points written by hand, while the table tests use random peers and pick or sort them by
 * where they happen to fall. Expected orders are worked out separately from the table's own
 * search.
 */
#include "libp2p/kad/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvel::libp2p::kad {
namespace {

PeerId randomPeer() {
  return PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());
}

// Fills the leading bytes and leaves the rest zero. head must not be longer than a point.
KeySpacePoint pointOf(std::initializer_list<uint8_t> head) {
  KeySpacePoint p{};
  std::copy(head.begin(), head.end(), p.begin());
  return p;
}

TEST(KeySpace, CommonPrefixAndDistance) {
  struct Case {
    KeySpacePoint a, b;
    int prefix;
  };
  // 0x01 is 00000001 in binary, so it shares 7 bits with zero. In the last row two zero bytes give
  // 16 bits and 0x10 (00010000) adds 3, making 19.
  const Case cases[] = {
      {pointOf({0x00}), pointOf({0x00}), 256},
      {pointOf({0x80}), pointOf({0x00}), 0},
      {pointOf({0x01}), pointOf({0x00}), 7},
      {pointOf({0x00, 0x00, 0x10}), pointOf({0x00}), 19},
  };
  for (const auto& c : cases) EXPECT_EQ(commonPrefixLength(c.a, c.b), c.prefix);

  // 0x01... is nearer to 0x00... than 0x80... is, though 0x80 > 0x01 only in the first byte.
  const auto target = pointOf({0x00});
  // XOR with an all-zero target leaves a point as it is, so the distances compare as the points
  // do, first byte first: 01ff is below 80, and 02 is above 01ff.
  EXPECT_TRUE(compareDistance(target, pointOf({0x01, 0xff}), pointOf({0x80})) < 0);
  EXPECT_TRUE(compareDistance(target, pointOf({0x02}), pointOf({0x01, 0xff})) > 0);
  EXPECT_TRUE(compareDistance(target, pointOf({0x05}), pointOf({0x05})) == 0);
}

TEST(RoutingTable, RefusesSelfEmptyAndFullBuckets) {
  const PeerId self = randomPeer();
  RoutingTable table(self, 3);
  EXPECT_FALSE(table.add(self));
  EXPECT_FALSE(table.add(PeerId()));

  // Half of all ids differ from ours in the first bit: bucket 0.
  std::vector<PeerId> far;
  // Draws peers until four share bucket 0, which takes about eight tries. That is one more than
  // the bucket holds.
  while (far.size() < 4) {
    PeerId p = randomPeer();
    if (table.bucketOf(p) == 0) far.push_back(p);
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(table.add(far[i]));
  EXPECT_TRUE(table.add(far[0])) << "a peer already in stays in";
  EXPECT_FALSE(table.add(far[3])) << "a full bucket keeps the peers it has";
  EXPECT_EQ(table.size(), 3u);

  EXPECT_TRUE(table.remove(far[1]));
  EXPECT_FALSE(table.remove(far[1]));
  EXPECT_FALSE(table.contains(far[1]));
  // The removal freed a place, so the peer refused before now gets in.
  EXPECT_TRUE(table.add(far[3]));
  EXPECT_TRUE(table.contains(far[3]));
  EXPECT_EQ(table.size(), 3u);
}

TEST(RoutingTable, ClosestIsOrderedByXorDistance) {
  const PeerId self = randomPeer();
  RoutingTable table(self, 20);
  std::vector<PeerId> added;
  for (int i = 0; i < 60; ++i) {
    PeerId p = randomPeer();
    // About 30 of the 60 peers fall in bucket 0, which takes 20, so some are refused. Only
    // accepted peers belong in the expected list.
    if (table.add(p)) added.push_back(p);
  }
  const KeySpacePoint target = keyPoint(asBytes("some key"));
  // Sorts by the full XOR distance, a different route from the compareDistance call inside
  // closest.
  std::sort(added.begin(), added.end(), [&](const PeerId& a, const PeerId& b) {
    const auto da = xorDistance(keyPoint(a), target);
    const auto db = xorDistance(keyPoint(b), target);
    return da < db;
  });
  added.resize(7);
  EXPECT_EQ(table.closest(target, 7), added);
  // Asking for more than the table holds returns all of it.
  EXPECT_EQ(table.closest(target, 1000).size(), table.size());
}

}  // namespace
}  // namespace korvel::libp2p::kad
