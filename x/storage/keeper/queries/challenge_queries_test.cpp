/*
 * Checks the challenge and epoch reads against a store filled through the same setters the keeper
 * code offers. put writes one challenge, and ids runs a query and reduces the answer to its
 * challenge ids, so that a table of filters can be compared with expected lists. Those comparisons
 * cover order as well as membership.
 */
#include "x/storage/keeper/queries/challenge_queries.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/queries/queries_fixture.h"
#include "x/storage/keeper/supervision/challenge_records.h"

namespace korvel::storage {
namespace {

using testing::bech;

class ChallengeQueriesTest : public testing::QueriesTest {
 protected:
  // Storing the same id again replaces the record, which the test uses to move a challenge between
  // epochs. A failed ASSERT here leaves only this helper, not the calling test.
  void put(const std::string& id, const std::string& epoch, const std::string& miner,
           bool expired) {
    v1::Challenge c;
    c.set_challenge_id(id);
    c.set_epoch_id(epoch);
    c.set_miner_address(miner);
    c.set_expired(expired);
    // Every challenge gets the same deadline, so only the expired flag can separate open from
    // closed ones.
    c.set_deadline_unix(testing::kGenesisTime + 600);
    ASSERT_TRUE(SetChallenge(k(), ctx(), c));
  }
  // Empty epoch or miner text means no such filter. A failed query is recorded and gives an empty
  // list, so the caller's comparison still runs.
  std::vector<std::string> ids(const std::string& epoch, const std::string& miner, bool open) {
    v1::QueryChallengesRequest req;
    req.set_epoch_id(epoch);
    req.set_miner_address(miner);
    req.set_only_open(open);
    auto got = QueryChallenges(k(), ctx(), req);
    EXPECT_TRUE(got) << got.error().text();
    std::vector<std::string> out;
    if (got) {
      for (const auto& c : got->challenges()) out.push_back(c.challenge_id());
    }
    return out;
  }
};

TEST_F(ChallengeQueriesTest, FiltersByEpochMinerAndOpenness) {
  const std::string a = bech(0x51), b = bech(0x52);
  // Stored out of id order, so the sorted expectations below show that order comes from the store
  // and not from insertion.
  put("ch_3", "epoch_1", a, false);
  put("ch_1", "epoch_1", b, false);
  put("ch_2", "epoch_1", a, true);
  put("ch_4", "epoch_2", a, false);
  // A proven challenge that is not expired stays open.
  v1::Proof proof;
  proof.set_challenge_id("ch_3");
  ASSERT_TRUE(SetProof(k(), ctx(), proof));
  // Moved to another epoch: its old epoch's walk passes over it.
  put("ch_5", "epoch_1", b, false);
  put("ch_5", "epoch_2", b, false);

  struct Case {
    std::string epoch, miner;
    bool open;
    std::vector<std::string> want;
  };
  // For epoch_1, miner a, open only: the walk yields ch_1, ch_2 and ch_3; the miner check drops
  // ch_1, the expired flag drops ch_2, and ch_3 remains. ch_5 appears once in the unfiltered case
  // although it was stored twice.
  for (const auto& c : std::vector<Case>{
           {"epoch_1", "", false, {"ch_1", "ch_2", "ch_3"}},
           {"epoch_1", "", true, {"ch_1", "ch_3"}},
           {"epoch_1", a, false, {"ch_2", "ch_3"}},
           {"epoch_1", a, true, {"ch_3"}},
           {"", a, false, {"ch_2", "ch_3", "ch_4"}},
           {"", b, true, {"ch_1", "ch_5"}},
           {"", "", true, {"ch_1", "ch_3", "ch_4", "ch_5"}},
           {"epoch_9", "", false, {}},
       }) {
    EXPECT_EQ(ids(c.epoch, c.miner, c.open), c.want) << c.epoch << "|" << c.miner << "|" << c.open;
  }
}

TEST_F(ChallengeQueriesTest, EpochIsEmptyBeforeTheFirstOne) {
  auto before = QueryEpoch(k(), ctx(), {});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->epoch().epoch_id(), "");
  EXPECT_EQ(before->epoch().index(), 0u);
  v1::Epoch e;
  e.set_epoch_id("epoch_7");
  // Both fields differ from the protobuf defaults, so a stored epoch can't be mistaken for the
  // empty record.
  e.set_index(7);
  ASSERT_TRUE(SetEpochState(k(), ctx(), e));
  auto after = QueryEpoch(k(), ctx(), {});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->epoch().epoch_id(), "epoch_7");
}

}  // namespace
}  // namespace korvel::storage
