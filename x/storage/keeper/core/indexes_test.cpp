/*
 * Checks the index and counter rules through the keeper, against a store whose raw contents the
 * fixture exposes. The tests write some records and index entries directly, which lets them create
 * states such as an entry without its record or a value that does not decode. They then check what
 * the walks visit, what the updates return and, where it matters, which keys remain.
 */
#include "x/storage/keeper/core/indexes.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keeper_fixture.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::KeeperTest;
using testing::receiptOf;

// Follows one reference through its whole life, so each step starts from the counts the previous
// one left. The return values matter as much as the counts, since they report changes between
// inactive and active.
TEST_F(KeeperTest, ShardReferenceRules) {
  auto ref = [&] { return *k().getMinerShardRef(ctx(), "m", "i", "h"); };
  // Nothing there: removal and switching do nothing and write nothing.
  EXPECT_FALSE(*k().removeShardRef(ctx(), "m", "i", "h", true));
  EXPECT_EQ(*k().setShardRefActive(ctx(), "m", "i", "h", true), 0);
  EXPECT_TRUE(dump().empty());

  // The padded upper-case hash creates the entry that the later calls reach as "h", which shows
  // that both spellings are normalised to one key.
  EXPECT_FALSE(*k().addShardRef(ctx(), "m", "i", " H ", false));
  EXPECT_EQ(ref(), (ShardRef{1, 0}));
  EXPECT_TRUE(*k().addShardRef(ctx(), "m", "i", "h", true));   // active from zero
  EXPECT_FALSE(*k().addShardRef(ctx(), "m", "i", "h", true));  // already active
  EXPECT_EQ(ref(), (ShardRef{3, 2}));
  // From {3, 2} active rises to 3, but the reference was already active, so the reported change is
  // 0.
  EXPECT_EQ(*k().setShardRefActive(ctx(), "m", "i", "h", true), 0);
  EXPECT_EQ(ref(), (ShardRef{3, 3}));
  EXPECT_EQ(*k().setShardRefActive(ctx(), "m", "i", "h", true), 0);  // Active equals Total
  EXPECT_EQ(ref(), (ShardRef{3, 3}));
  EXPECT_EQ(*k().setShardRefActive(ctx(), "m", "i", "h", false), 0);
  EXPECT_EQ(*k().setShardRefActive(ctx(), "m", "i", "h", false), 0);
  // Three calls take active from 3 to 0, and only the last one changes whether the reference is
  // active.
  EXPECT_EQ(*k().setShardRefActive(ctx(), "m", "i", "h", false), -1);
  const auto snapshot = dump();
  EXPECT_EQ(*k().setShardRefActive(ctx(), "m", "i", "h", false), 0);  // Active 0: no write
  EXPECT_EQ(dump(), snapshot);
  EXPECT_EQ(*k().setShardRefActive(ctx(), "m", "i", "h", true), 1);
  // The call before left {3, 1}, so this removal lowers both counts and reports that the reference
  // became inactive.
  EXPECT_TRUE(*k().removeShardRef(ctx(), "m", "i", "h", true));  // its last activation
  EXPECT_EQ(ref(), (ShardRef{2, 0}));
  EXPECT_FALSE(*k().removeShardRef(ctx(), "m", "i", "h", false));
  // Total falls from 1 to 0 here. Active was already 0, so the requested deactivation has nothing
  // to report.
  EXPECT_FALSE(*k().removeShardRef(ctx(), "m", "i", "h", true));
  EXPECT_FALSE(ref());  // both counts 0: removed
  EXPECT_TRUE(keysUnder(kMinerShardRefsPrefix).empty());

  // The largest total is stored directly, since reaching it by adding would take over four billion
  // calls.
  ASSERT_TRUE(k().setMinerShardRef(ctx(), "m", "i", "h", {UINT32_MAX, 0}));
  auto overflow = k().addShardRef(ctx(), "m", "i", "h", true);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().text(), "shard ref overflow for m/h");

  // A key part that holds 0x00 cannot be encoded.
  EXPECT_FALSE(k().addShardRef(ctx(), std::string("m\0x", 3), "i", "h", true));
}

// The results are true, then false, because only the first receipt finds the count at 0. Two
// removals are then needed before the segment reads as empty.
TEST_F(KeeperTest, SegmentCounts) {
  EXPECT_FALSE(k().segmentHasReceipt(ctx(), "i", 0));
  EXPECT_TRUE(*k().addReceiptSegment(ctx(), "i", 0));
  EXPECT_FALSE(*k().addReceiptSegment(ctx(), "i", 0));
  EXPECT_TRUE(k().segmentHasReceipt(ctx(), "i", 0));
  ASSERT_TRUE(k().removeReceiptSegment(ctx(), "i", 0));
  EXPECT_TRUE(k().segmentHasReceipt(ctx(), "i", 0));
  ASSERT_TRUE(k().removeReceiptSegment(ctx(), "i", 0));
  EXPECT_FALSE(k().segmentHasReceipt(ctx(), "i", 0));
  ASSERT_TRUE(k().removeReceiptSegment(ctx(), "i", 0));  // missing: nothing
  EXPECT_TRUE(keysUnder(kReceiptSegmentsPrefix).empty());
  // A count that does not decode reads as no receipt and is an error for updates.
  kv().set(*hexDecode("27690000000001"), Bytes{1});
  // The raw write gives segment 1 a one-byte value where four bytes are expected. The query hides
  // the error, while the update must fail rather than start again from 0.
  EXPECT_FALSE(k().segmentHasReceipt(ctx(), "i", 1));
  EXPECT_FALSE(k().addReceiptSegment(ctx(), "i", 1));
}

// Index entries and records are made to disagree in two ways: ch_2 moves to another epoch, and
// ch_ghost is indexed but never stored.
TEST_F(KeeperTest, ChallengeWalksSkipMovedAndMissingChallenges) {
  auto putChallenge = [&](const std::string& id, const std::string& epoch,
                          const std::string& miner) {
    v1::Challenge c;
    c.set_challenge_id(id);
    c.set_epoch_id(epoch);
    c.set_miner_address(miner);
    // The record is stored before it is indexed, and a second call with the same id replaces the
    // record but leaves the earlier index entry.
    kv().set(challengeKey(id), encodeRecord(c));
    ASSERT_TRUE(k().indexChallenge(ctx(), c));
  };
  putChallenge("ch_1", "epoch_1", "m1");
  putChallenge("ch_2", "epoch_1", "m2");
  putChallenge("ch_3", "epoch_10", "m1");
  putChallenge("ch_2", "epoch_2", "m2");  // re-stored under another epoch
  ASSERT_TRUE(k().indexChallenge(ctx(), [] {
    v1::Challenge ghost;
    ghost.set_challenge_id("ch_ghost");
    ghost.set_epoch_id("epoch_1");
    return ghost;
  }()));

  auto ids = [&](bool byEpoch, const std::string& arg) {
    std::vector<std::string> out;
    auto visit = [&](const v1::Challenge& c) {
      out.push_back(c.challenge_id());
      return false;
    };
    auto r = byEpoch ? k().IterateChallengesByEpoch(ctx(), arg, visit)
                     : k().IterateChallengesByMiner(ctx(), arg, visit);
    EXPECT_TRUE(r);
    return out;
  };
  // Three entries lie under epoch_1, but ch_2 now names epoch_2 and ch_ghost has no record, so
  // only ch_1 is visited.
  EXPECT_EQ(ids(true, "epoch_1"), std::vector<std::string>{"ch_1"});
  EXPECT_EQ(ids(true, "epoch_2"), std::vector<std::string>{"ch_2"});
  EXPECT_EQ(ids(true, "epoch_10"), std::vector<std::string>{"ch_3"});
  EXPECT_EQ(ids(false, "m1"), (std::vector<std::string>{"ch_1", "ch_3"}));
  // The first part must match as a whole. "epoch_" finds nothing, just as "epoch_1" does not pick
  // up ch_3 from epoch_10.
  EXPECT_TRUE(ids(true, "epoch_").empty());
  // The stale entry stays until pruning.
  EXPECT_TRUE(*k().indexes().challengesByEpoch.has(ctx(), {"epoch_1", "ch_2"}));
}

// Receipts are added out of slot order, and intent_ab shares its first letters with intent_a, so
// both the ordering and the limits of a walk are tested.
TEST_F(KeeperTest, ReceiptWalks) {
  for (uint8_t f : {1, 2}) putMiner(testing::activeMiner(bech(f)));
  append(receiptOf("intent_a", 1, 0, bech(1), "h1", 5));
  append(receiptOf("intent_a", 0, 300, bech(2), "h2", 5));
  append(receiptOf("intent_a", 0, 2, bech(1), "h1", 5));
  append(receiptOf("intent_ab", 0, 0, bech(1), "h3", 5));

  std::vector<std::pair<int32_t, int32_t>> slots;
  ASSERT_TRUE(k().IterateIntentReceipts(ctx(), "intent_a", [&](const v1::MinerReceipt& r) {
    slots.emplace_back(r.segment_index(), r.shard_index());
    return false;
  }));
  // The order is by segment, then by shard as a number. If the indexes were compared as text, 300
  // would come before 2.
  EXPECT_EQ(slots, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {0, 300}, {1, 0}}));

  int visits = 0;
  // This miner has three receipts, two in intent_a and one in intent_ab, so a count of 2 proves
  // that returning true stopped the walk.
  ASSERT_TRUE(k().IterateMinerReceipts(ctx(), bech(1), [&](const v1::MinerReceipt&) {
    return ++visits == 2;  // stops at the second
  }));
  EXPECT_EQ(visits, 2);

  // An index entry whose receipt is gone is skipped; one that does not decode ends the walk.
  kv().remove(receiptKey("intent_a", 0, 300));
  slots.clear();
  ASSERT_TRUE(k().IterateIntentReceipts(ctx(), "intent_a", [&](const v1::MinerReceipt& r) {
    slots.emplace_back(r.segment_index(), r.shard_index());
    return false;
  }));
  // Slots (0, 2) and (1, 0) remain. The index entry for (0, 300) is still there, but its receipt
  // was removed directly from the store.
  EXPECT_EQ(slots.size(), 2u);
  kv().set(receiptKey("intent_a", 0, 2), Bytes{0xff});
  EXPECT_FALSE(
      k().IterateIntentReceipts(ctx(), "intent_a", [](const v1::MinerReceipt&) { return false; }));
  // The by-miner walk skips it instead.
  visits = 0;
  ASSERT_TRUE(k().IterateMinerReceipts(ctx(), bech(1), [&](const v1::MinerReceipt&) {
    ++visits;
    return false;
  }));
  // Of this miner's three receipts the one at (0, 2) no longer decodes, which leaves (1, 0) of
  // intent_a and (0, 0) of intent_ab.
  EXPECT_EQ(visits, 2);

  std::vector<std::string> none;
  ASSERT_TRUE(k().IterateUserIntents(ctx(), bech(5), [&](const v1::Intent& i) {
    none.push_back(i.intent_id());
    return false;
  }));
  EXPECT_TRUE(none.empty());
}

TEST_F(KeeperTest, DrainTaskWalkLoadsTasksInIdOrder) {
  // Stored in reverse so that the expected order can only come from the index keys, not from the
  // order of insertion.
  for (const char* id : {"t2", "t1"}) {
    v1::RepairTask t;
    t.set_task_id(id);
    kv().set(repairTaskKey(id), encodeRecord(t));
    ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {"m", id}));
  }
  ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {"m", "t0-missing"}));
  // The entry of m2 must not appear in the walk for m, although the two names begin alike.
  ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {"m2", "t9"}));
  std::vector<std::string> ids;
  ASSERT_TRUE(k().iterateDrainTasks(ctx(), "m", [&](const v1::RepairTask& t) {
    ids.push_back(t.task_id());
    return false;
  }));
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2"}));
}

}  // namespace
}  // namespace korvel::storage
