/*
 * Checks the deadline indexes at the level of store keys, the test for an unpaid manual repair,
 * and the attributes of a typed event. The index tests place or inspect raw keys, so they also
 * cover entries the normal writers would not make. Entries within one test share a store, and
 * later expectations build on what earlier steps left there.
 */
#include "x/storage/keeper/core/deadline_index.h"

#include <gmock/gmock.h>

#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/keeper/core/typed_events.h"
#include "korvel/storage/v1/events.pb.h"

namespace korvel::storage::testing {
namespace {

using ::testing::ElementsAre;

class DeadlineIndexTest : public KeeperTest {};

TEST_F(DeadlineIndexTest, ChallengeEntriesFollowTheRecord) {
  v1::Challenge c;
  c.set_challenge_id("ch_a");
  c.set_miner_address(bech(1));
  c.set_epoch_id("epoch_1");
  // One state of the challenge and the full list of keys the index must hold once it is applied.
  struct Step {
    int64_t deadline;
    bool expired;
    std::vector<std::string> keys;
  };
  const Bytes at100 = challengeDeadlineKey(100, "ch_a");
  const Bytes at200 = challengeDeadlineKey(200, "ch_a");
  const std::vector<Step> steps = {
      {0, false, {}},                                          // no deadline: no entry
      {100, false, {hexEncode(at100)}},                        // an open challenge has one
      {200, false, {hexEncode(at100), hexEncode(at200)}},      // re-dated: the old one stays
      {200, true, {hexEncode(at100)}},                         // closed: its entry goes
  };
  // The same challenge is changed and indexed again without clearing the store. The last step
  // therefore still expects the key for 100: closing at deadline 200 removes only the key for 200.
  for (const auto& s : steps) {
    c.set_deadline_unix(s.deadline);
    c.set_expired(s.expired);
    indexChallengeDeadline(k(), ctx(), c);
    EXPECT_EQ(keysUnder(kChallengeDeadlinePrefix), s.keys) << s.deadline << " " << s.expired;
  }
}

TEST_F(DeadlineIndexTest, DueReadersStopAtTheFirstLaterEntryAndAtSixtyFour) {
  // Seventy entries fall due together, six more than one read may return. Two-digit padding makes
  // text order match number order, so the read must give t00 to t63.
  for (int i = 0; i < 70; ++i) {
    kv().set(repairDeadlineKey(10, fmt::format("t{:02}", i)), toBytes("x"));
  }
  kv().set(repairDeadlineKey(11, "late"), toBytes("late"));
  // This key sorts ahead of the valid ones, so the walk meets it first. The count of 64 below
  // shows that it neither ends the walk nor takes a place.
  kv().set(Bytes{kRepairDeadlinePrefix, 0, 0}, Bytes{});  // too short: passed over
  auto due = dueRepairTaskEntries(k(), ctx(), 10);
  ASSERT_EQ(due.size(), 64u);
  EXPECT_EQ(due.front(), "t00");
  EXPECT_EQ(due.back(), "t63");
  // With the entries for 10 gone, the one for 11 comes next. It must stay hidden at 10 and appear
  // at 11, which pins the limit as inclusive.
  for (int i = 0; i < 70; ++i) kv().remove(repairDeadlineKey(10, fmt::format("t{:02}", i)));
  EXPECT_TRUE(dueRepairTaskEntries(k(), ctx(), 10).empty());
  EXPECT_THAT(dueRepairTaskEntries(k(), ctx(), 11), ElementsAre("late"));
  // A 10-byte key of an empty id parses.
  kv().set(challengeDeadlineKey(5, ""), Bytes{});
  auto entries = dueChallengeEntries(k(), ctx(), 5);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "");
  EXPECT_EQ(entries[0].key, challengeDeadlineKey(5, ""));
}

// The reason and the reward must both fit: a reward of 5 rules out a matching reason, and a zero
// or missing reward does not help another reason.
TEST(ZeroRewardManualRepair, OnlyUnpaidManualReasons) {
  struct Case {
    std::string reason;
    std::string reward;
    bool want;
  };
  const std::vector<Case> cases = {
      {"missing_shard", "", true},          {"missing_shard", "0", true},
      {"unavailable_miner", "0", true},     {"missing_shard", "5", false},
      {"proof_timeout", "0", false},        {"miner_drain", "", false},
  };
  for (const auto& c : cases) {
    v1::RepairTask t;
    t.set_reason(c.reason);
    t.set_reward(c.reward);
    EXPECT_EQ(zeroRewardManualRepair(t), c.want) << c.reason << " " << c.reward;
  }
}

// The fee is never set on the event, yet its attribute must be present and read as zero. The value
// is JSON text, so the quotes belong to it.
TEST_F(DeadlineIndexTest, TypedEventsCarryTheWrittenRecord) {
  v1::EventIntentCreated e;
  e.set_intent_id("intent_x");
  ASSERT_TRUE(emitTypedEvent(ctx(), e));
  const auto& events = ctx().events().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "korvel.storage.v1.EventIntentCreated");
  const std::string* fee = events.back().find("locked_fee");
  ASSERT_NE(fee, nullptr);
  EXPECT_EQ(*fee, "\"0\"");
}

}  // namespace
}  // namespace korvel::storage::testing
