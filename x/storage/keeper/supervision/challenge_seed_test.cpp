/*
 * Pins mixSeed and epochChallengeId to fixed outputs, so that a change to the joined text, its
 * separator or the part of the digest that is kept fails here.
 */
#include "x/storage/keeper/supervision/challenge_seed.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace korvel::storage {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(MixSeedTest, ReadsTheHexCharactersAsBytes) {
  struct Case {
    uint64_t a, b;
    std::string tag;
    uint64_t want;
  };
  // Derived independently from SHA-256 of "a|b|tag".
  const Case cases[] = {
      {0, 0, "miner", 7291999840520004664ull},
      {kMax, 7, "fill", 7089055247648501860ull},
      {12345, 3, "receipt|kv1abc", 7221866369530736993ull},
      {kMax, kMax, "receipt|kv1xyz", 7149009434884256051ull},
      {5, 9, "intent_9abc0123", 7219326523426562914ull},
      {1, 2, "", 3847542171963306294ull},
  };
  // The tag is hashed as it stands: one that holds '|' simply adds a separator, and the empty one
  // still leaves the text "1|2|".
  for (const auto& c : cases) {
    EXPECT_EQ(mixSeed(c.a, c.b, c.tag), c.want) << c.a << "|" << c.b << "|" << c.tag;
  }
}

TEST(EpochChallengeIdTest, HashesEpochIntentMinerSegmentAndSlot) {
  v1::MinerReceipt r;
  r.set_intent_id("intent_a");
  r.set_miner_address("kv1miner");
  r.set_segment_index(3);
  r.set_shard_index(9);  // not part of the identity
  r.set_shard_hash("ignored");
  EXPECT_EQ(epochChallengeId("epoch_7", r, 12), "ch_02af7ca73d35f4d3");
  // Two shards of one segment held by one miner share an id for a given slot.
  r.set_shard_index(1);
  EXPECT_EQ(epochChallengeId("epoch_7", r, 12), "ch_02af7ca73d35f4d3");

  r.set_segment_index(-1);
  EXPECT_EQ(epochChallengeId("epoch_7", r, 0), "ch_03bad85e145ec2db");
  // The characters <, & and > enter the hashed text unescaped.
  r.set_intent_id("intent_<&>");
  r.set_segment_index(4294967);
  EXPECT_EQ(epochChallengeId("epoch_7", r, kMax), "ch_a4be08aab421bbd0");
}

}  // namespace
}  // namespace korvel::storage
