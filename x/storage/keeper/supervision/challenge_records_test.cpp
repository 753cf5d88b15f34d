/*
 * Checks the challenge record functions against a real keeper store, looking at raw keys as well
 * as at what the getters return. Tests write through the setters, or put bytes straight under a
 * key to imitate a record that does not decode, and then compare the main records with their
 * deadline and index entries. Events are drained before a step whose own events are to be counted.
 */
#include "x/storage/keeper/supervision/challenge_records.h"

#include <gmock/gmock.h>

#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"

namespace korvel::storage::testing {
namespace {

// Builds small challenges and counts them through the epoch index, so a missing index entry shows
// even when the main record is there.
class ChallengeRecordsTest : public KeeperTest {
 protected:
  // The miner is given as a small number and turned into an address by bech, so equal numbers mean
  // the same miner.
  v1::Challenge challenge(const std::string& id, const std::string& epoch, uint8_t miner,
                          int64_t deadline, bool expired = false) {
    v1::Challenge c;
    c.set_challenge_id(id);
    c.set_epoch_id(epoch);
    c.set_miner_address(bech(miner));
    c.set_deadline_unix(deadline);
    c.set_expired(expired);
    c.set_proof_type("merkle-por-v1");
    return c;
  }
  void put(const v1::Challenge& c) {
    auto r = SetChallenge(k(), ctx(), c);
    // A failure here ends put but not the test that called it.
    ASSERT_TRUE(r) << r.error().text();
  }
  size_t challengesOf(const std::string& epoch) {
    size_t n = 0;
    EXPECT_TRUE(k().IterateChallengesByEpoch(ctx(), epoch, [&](const v1::Challenge&) {
      ++n;
      return false;
    }));
    return n;
  }
};

TEST_F(ChallengeRecordsTest, EpochRecordGenerationMarkerAndBlockSeed) {
  EXPECT_EQ(GetEpochState(k(), ctx()).epoch_id(), "");
  EXPECT_EQ(GetEpochState(k(), ctx()).index(), 0u);
  // Written under the raw key, which also pins the prefix byte. A lone 0xff is an unfinished
  // varint, so protobuf refuses it.
  kv().set(Bytes{0x14}, Bytes{0xff});  // does not decode: the zero epoch
  EXPECT_EQ(GetEpochState(k(), ctx()).index(), 0u);
  v1::Epoch e;
  e.set_epoch_id("epoch_3");
  e.set_index(3);
  ASSERT_TRUE(SetEpochState(k(), ctx(), e));
  EXPECT_EQ(GetEpochState(k(), ctx()).epoch_id(), "epoch_3");
  EXPECT_FALSE(challengeGenPending(k(), ctx()));
  // The content does not matter: pending asks only whether the key exists.
  kv().set(Bytes{0x62}, toBytes("{}"));
  EXPECT_TRUE(challengeGenPending(k(), ctx()));
  clearChallengeGen(k(), ctx());
  EXPECT_FALSE(challengeGenPending(k(), ctx()));

  // No hash: the height.
  EXPECT_EQ(BlockSeed(ctx()), static_cast<uint64_t>(ctx().height()));
  close();
  // The hash has nine bytes, so the final 0xff shows that anything past the eighth is ignored, and
  // the rising values show the byte order.
  ASSERT_TRUE(
      host_.beginBlock({.timeUnix = kGenesisTime + 50,
                        .hash = Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xff}}));
  EXPECT_EQ(BlockSeed(ctx()), 0x0102030405060708ull);
}

TEST_F(ChallengeRecordsTest, AChallengeIsStoredWithItsDeadlineEntryAndIndexes) {
  put(challenge("ch_a", "epoch_4", 1, 500));
  EXPECT_EQ(k().GetChallenge(ctx(), "ch_a")->epoch_id(), "epoch_4");
  EXPECT_EQ(keysUnder(kChallengeDeadlinePrefix),
            std::vector<std::string>{hexEncode(challengeDeadlineKey(500, "ch_a"))});
  EXPECT_EQ(challengesOf("epoch_4"), 1u);
  // Without a deadline there is no entry; closed, the entry goes.
  put(challenge("ch_b", "epoch_4", 1, 0));
  // Storing ch_a again with expired set has to remove the entry its first write made; with ch_b
  // having none, the prefix ends up empty.
  put(challenge("ch_a", "epoch_4", 1, 500, true));
  EXPECT_TRUE(keysUnder(kChallengeDeadlinePrefix).empty());
}

// Fills the fields that are dropped and the similar ones that are kept, such as leaf_payloads
// beside leaf_payloads_base64, so that clearing the wrong one fails.
TEST_F(ChallengeRecordsTest, AStoredProofDropsItsPathsAndHashesButKeepsItsPayloads) {
  v1::Proof p;
  p.set_challenge_id("ch_p");
  p.set_success(true);
  p.add_leaf_hashes("aa");
  p.add_leaf_payloads_base64("AAEC");
  p.add_merkle_path("bb");
  p.add_merkle_paths()->add_items("cc");
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  p.add_leaf_payloads(std::string("\x00\x01\x02", 3));
  p.set_leaf_data_base64("AAEC");
  p.set_leaf_hash("dd");
  ASSERT_TRUE(SetProof(k(), ctx(), p));
  // The caller's proof is untouched.
  EXPECT_EQ(p.merkle_path_size(), 1);
  auto stored = GetProof(k(), ctx(), "ch_p");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->leaf_hashes_size(), 0);
  EXPECT_EQ(stored->leaf_payloads_base64_size(), 0);
  EXPECT_EQ(stored->merkle_path_size(), 0);
  EXPECT_EQ(stored->merkle_paths_size(), 0);
  ASSERT_EQ(stored->leaf_payloads_size(), 1);
  EXPECT_EQ(stored->leaf_payloads(0), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(stored->leaf_data_base64(), "AAEC");
  EXPECT_EQ(stored->leaf_hash(), "dd");
  // An undecodable proof still answers the challenge.
  kv().set(proofKey("ch_q"), Bytes{0xff, 0xff});
  // HasProof looks at the key alone while GetProof has to decode, so the two differ for the same
  // id.
  EXPECT_TRUE(HasProof(k(), ctx(), "ch_q"));
  EXPECT_FALSE(GetProof(k(), ctx(), "ch_q").has_value());
  EXPECT_FALSE(HasProof(k(), ctx(), "ch_none"));
}

// epoch_7 has two miners and one answered challenge, which has a proof but no deadline entry, so
// pruning meets both kinds. ch_8 shares a miner with ch_1 and ch_3 and has to survive.
TEST_F(ChallengeRecordsTest, PruningAnEpochDeletesItsChallengesProofsEntriesAndIndexes) {
  put(challenge("ch_1", "epoch_7", 1, 900));
  put(challenge("ch_2", "epoch_7", 2, 901));
  put(challenge("ch_3", "epoch_7", 1, 902, true));  // answered
  v1::Proof answer;
  answer.set_challenge_id("ch_3");
  ASSERT_TRUE(SetProof(k(), ctx(), answer));
  put(challenge("ch_8", "epoch_8", 1, 950));
  (void)ctx().events().take();

  ASSERT_TRUE(PruneChallengeEpoch(k(), ctx(), 7));
  for (const char* id : {"ch_1", "ch_2", "ch_3"}) {
    EXPECT_FALSE(k().GetChallenge(ctx(), id).has_value()) << id;
    EXPECT_FALSE(HasProof(k(), ctx(), id)) << id;
  }
  EXPECT_EQ(challengesOf("epoch_7"), 0u);
  // One entry left under each prefix is that of ch_8; checking whole prefixes also finds index
  // pairs whose challenge is already gone.
  EXPECT_EQ(keysUnder(kChallengesByEpochPrefix).size(), 1u);
  EXPECT_EQ(keysUnder(kChallengesByMinerPrefix).size(), 1u);
  EXPECT_EQ(keysUnder(kChallengeDeadlinePrefix),
            std::vector<std::string>{hexEncode(challengeDeadlineKey(950, "ch_8"))});
  // Taking the events empties the list, so the last check of the test sees just what the two
  // repeated prunes emit.
  auto events = ctx().events().take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (chain::Event{"korvel.storage.challenges_pruned",
                                     {{"epoch_id", "epoch_7"}, {"challenges", "3"}}}));

  // An empty epoch and index 0 write and emit nothing.
  auto before = dump();
  // epoch_7 is empty by now, so a second prune stops before any removal and before the event.
  ASSERT_TRUE(PruneChallengeEpoch(k(), ctx(), 7));
  ASSERT_TRUE(PruneChallengeEpoch(k(), ctx(), 0));
  // Comparing full dumps shows that no key anywhere in the store changed, not just those of
  // challenges.
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(ctx().events().events().empty());
}

}  // namespace
}  // namespace korvel::storage::testing
