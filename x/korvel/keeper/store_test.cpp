/*
 * Checks that records and reports keep their index entries in step with the stored value, and that
 * the lists and queries built on them apply their limits and order. Most tests write through the
 * keeper and then compare the full set of keys under an index prefix, so a leftover entry fails as
 * surely as a missing one. Others put raw values or stray index keys into the store to reach
 * states that the setters do not produce. The last two tests cover plain functions and need no
 * store.
 */
#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "x/korvel/keeper/keeper_fixture.h"

namespace korvel::moderation::testing {
namespace {

using StoreTest = ModerationKeeperTest;

std::string hex(const Bytes& b) { return hexEncode(b); }

// One record is stored three times, and after each write the indexes must hold just the keys of
// the newest version. This rests on SetRecord dropping the entries of the old value first.
TEST_F(StoreTest, RecordIndexesFollowTheStoredValue) {
  auto r = recordOf("i1", kActionFreeze, kRecordActive, 100, 500);
  putRecord(r);
  EXPECT_EQ(keysUnder(kRecordByStatusPrefix), (std::vector{hex(RecordByStatusKey("active", "i1"))}));
  EXPECT_EQ(keysUnder(kFreezeExpiryPrefix), (std::vector{hex(FreezeExpiryKey(500, "i1"))}));

  // A new expiry moves the entry.
  r.set_expires_at_unix(600);
  putRecord(r);
  EXPECT_EQ(keysUnder(kFreezeExpiryPrefix), (std::vector{hex(FreezeExpiryKey(600, "i1"))}));

  // Expired: the status entry moves, the expiry entry goes.
  r.set_status(std::string(kRecordExpired));
  putRecord(r);
  EXPECT_EQ(keysUnder(kRecordByStatusPrefix), (std::vector{hex(RecordByStatusKey("expired", "i1"))}));
  EXPECT_TRUE(keysUnder(kFreezeExpiryPrefix).empty());

  // No expiry entry for a freeze without an end, nor for a block.
  putRecord(recordOf("i2", kActionFreeze, kRecordActive, 100, 0));
  // The block does have an end, 700, but only active freezes are queued for expiry.
  putRecord(recordOf("i3", kActionBlock, kRecordActive, 100, 700));
  EXPECT_TRUE(keysUnder(kFreezeExpiryPrefix).empty());
}

// Between the two writes only the status changes. The intent and reporter entries are removed and
// written again under the same keys, while the status entry moves from pending to withdrawn.
TEST_F(StoreTest, ReportIndexesFollowTheStoredValue) {
  auto r = reportOf("r1", bech(1), "i1", 100);
  putReport(r);
  r.set_status(std::string(kReportWithdrawn));
  putReport(r);
  EXPECT_EQ(keysUnder(kReportByStatusPrefix), (std::vector{hex(ReportByStatusKey("withdrawn", "r1"))}));
  EXPECT_EQ(keysUnder(kReportByIntentPrefix), (std::vector{hex(ReportByIntentKey("i1", "r1"))}));
  EXPECT_EQ(keysUnder(kReportByReporterPrefix),
            (std::vector{hex(ReportByReporterKey(bech(1), "r1"))}));
  EXPECT_EQ(kv().get(ReportByIntentKey("i1", "r1")), Bytes{0x01});

  // The payload queue is not an index: a delete leaves its entry.
  kv().set(PayloadExpiryKey(900, "r1"), Bytes{});
  keeper_.DeleteReport(ctx(), "r1");
  // The second delete finds no report and must do nothing.
  keeper_.DeleteReport(ctx(), "r1");
  EXPECT_FALSE(keeper_.GetReport(ctx(), "r1"));
  EXPECT_TRUE(keysUnder(kReportByIntentPrefix).empty());
  EXPECT_TRUE(keysUnder(kReportByStatusPrefix).empty());
  EXPECT_EQ(keysUnder(kPayloadExpiryPrefix).size(), 1u);
}

TEST_F(StoreTest, EnsureIndexesRebuildsOnceBehindTheMarker) {
  // Raw records and reports as a store of an older layout holds them.
  auto put = [&](const Bytes& key, const google::protobuf::Message& m) {
    kv().set(key, chain::marshal(m));
  };
  put(RecordKey("i1"), recordOf("i1", kActionFreeze, kRecordActive, 100, 500));
  put(RecordKey("i2"), recordOf("i2", kActionBlock, kRecordBlocked, 100));
  put(ReportKey("r1"), reportOf("r1", bech(1), "i1", 100));
  kv().set(ReportKey("r2"), Bytes{0xff, 0xff});  // does not decode: skipped
  ASSERT_FALSE(keeper_.ModerationIndexesReady(ctx()));

  // A direct rebuild does not set the marker, which is why the Ensure call further down still does
  // its work.
  auto n = keeper_.RebuildModerationIndexes(ctx());
  ASSERT_TRUE(n);
  // Two records and one report decode, which makes 3; the damaged r2 is not counted.
  EXPECT_EQ(*n, 3u);
  // Rebuild again on a clean store through Ensure.
  for (uint8_t p : {kReportByIntentPrefix, kReportByReporterPrefix, kReportByStatusPrefix,
                    kRecordByStatusPrefix, kFreezeExpiryPrefix}) {
    // The keys come back as hex text and must be decoded before they can be removed. Clearing the
    // entries makes sure that those found later were written by Ensure.
    for (auto& k : keysUnder(p)) kv().remove(*hexDecode(k));
  }
  ASSERT_TRUE(keeper_.EnsureModerationIndexes(ctx()));
  EXPECT_EQ(keysUnder(kRecordByStatusPrefix),
            (std::vector{hex(RecordByStatusKey("active", "i1")),
                         hex(RecordByStatusKey("blocked", "i2"))}));
  EXPECT_EQ(keysUnder(kFreezeExpiryPrefix), (std::vector{hex(FreezeExpiryKey(500, "i1"))}));
  EXPECT_EQ(keysUnder(kReportByIntentPrefix), (std::vector{hex(ReportByIntentKey("i1", "r1"))}));
  EXPECT_EQ(keysUnder(kReportByReporterPrefix).size(), 1u);
  EXPECT_EQ(keysUnder(kReportByStatusPrefix).size(), 1u);
  EXPECT_EQ(kv().get(SingletonKey(kIndexReadyKey)), Bytes{0x01});
  EXPECT_TRUE(keysUnder(kPayloadExpiryPrefix).empty());

  // Behind the marker a second call writes nothing, even with an index entry missing.
  kv().remove(ReportByStatusKey("pending", "r1"));
  const size_t before = storeSize();
  ASSERT_TRUE(keeper_.EnsureModerationIndexes(ctx()));
  EXPECT_EQ(storeSize(), before);
  EXPECT_FALSE(kv().has(ReportByStatusKey("pending", "r1")));
}

// The cap cuts by intent id before the sort by time. With 250 records, the scan keeps intent_000
// to intent_199 and then puts the newest of those first, so intent_249, the newest of all, is not
// in the answer.
TEST_F(StoreTest, RecordsOver250AnswerThe200LowestIntentIdsNewestFirst) {
  // Intent ids sort as text; the highest ids are created last.
  for (int i = 0; i < 250; ++i) {
    putRecord(recordOf(fmt::format("intent_{:03}", i), kActionBlock, kRecordBlocked, 1000 + i));
  }
  auto r = queries().Records(ctx(), {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->records_size(), 200);
  EXPECT_EQ(r->records(0).intent_id(), "intent_199");
  EXPECT_EQ(r->records(199).intent_id(), "intent_000");
  for (const auto& rec : r->records()) EXPECT_LT(rec.intent_id(), "intent_200");

  // The status filter scans another index, but its keys also run in intent id order, so the cut
  // and the first entry are the same.
  v1::QueryRecordsRequest byStatus;
  byStatus.set_status("blocked");
  auto s = queries().Records(ctx(), byStatus);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->records_size(), 200);
  EXPECT_EQ(s->records(0).intent_id(), "intent_199");
  byStatus.set_status("active");
  EXPECT_EQ(queries().Records(ctx(), byStatus)->records_size(), 0);

  // A limit of 0 or below means 200. 5000 is lowered to 1000, which is still more than the 250
  // stored, so all of them come back.
  EXPECT_EQ(keeper_.ListRecords(ctx(), "", 0).size(), 200u);
  EXPECT_EQ(keeper_.ListRecords(ctx(), "", -5).size(), 200u);
  EXPECT_EQ(keeper_.ListRecords(ctx(), "", 5000).size(), 250u);
  EXPECT_EQ(keeper_.ListRecords(ctx(), "", 7).size(), 7u);
}

// Newest first puts c, with time 9, in front. The records a and b share time 5 and keep the key
// order of the scan, although b was written first, so the sort must be stable.
TEST_F(StoreTest, EqualTimesKeepKeyOrder) {
  putRecord(recordOf("b", kActionBlock, kRecordBlocked, 5));
  putRecord(recordOf("a", kActionBlock, kRecordBlocked, 5));
  putRecord(recordOf("c", kActionBlock, kRecordBlocked, 9));
  std::vector<std::string> ids;
  for (const auto& r : keeper_.ListRecords(ctx(), "", 0)) ids.push_back(r.intent_id());
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(StoreTest, StaleStatusEntriesArePassedOverAndLeft) {
  putRecord(recordOf("i1", kActionFreeze, kRecordActive, 100, 500));
  // Two kinds of stale entry: ghost has no record at all, and i1 stands under blocked while its
  // record is active. Neither may show up in a list, and reading does not clean them up.
  kv().set(RecordByStatusKey("active", "ghost"), Bytes{0x01});
  kv().set(RecordByStatusKey("blocked", "i1"), Bytes{0x01});
  EXPECT_EQ(keeper_.ListRecords(ctx(), "active", 0).size(), 1u);
  EXPECT_TRUE(keeper_.ListRecords(ctx(), "blocked", 0).empty());
  EXPECT_TRUE(kv().has(RecordByStatusKey("active", "ghost")));
}

TEST_F(StoreTest, RecordAndBlacklistQueries) {
  auto missing = queries().Record(ctx(), [] {
    v1::QueryRecordRequest q;
    q.set_intent_id("nope");
    return q;
  }());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "nope: intent has no moderation record");
  EXPECT_EQ(chain::resultCodeOf(missing.error()).code, 1404u);

  // Written as c, a, b and listed as a, c: the list follows key order, not the order of writing.
  for (std::string id : {"c", "a", "b"}) {
    v1::BlacklistEntry e;
    e.set_intent_id(id);
    e.set_action("block");
    ASSERT_TRUE(keeper_.SetBlacklistEntry(ctx(), e));
  }
  keeper_.DeleteBlacklistEntry(ctx(), "b");
  // Deleting an id that is not on the list changes nothing.
  keeper_.DeleteBlacklistEntry(ctx(), "zz");
  auto list = queries().Blacklist(ctx(), {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->entries_size(), 2);
  EXPECT_EQ(list->entries(0).intent_id(), "a");
  EXPECT_EQ(list->entries(1).intent_id(), "c");
}

// Anything below 1 gets the default of 200 and not the nearest allowed value, while anything above
// 1000 is cut to 1000. Both sides of each edge are listed: 0 and 1, 1000 and 1001.
TEST(QueryLimit, ClampsToTwoHundredBelowOneAndToAThousandAbove) {
  const std::vector<std::pair<int, int>> cases = {
      {-1, 200}, {0, 200}, {1, 1}, {999, 999}, {1000, 1000}, {1001, 1000}, {INT32_MAX, 1000}};
  for (const auto& [limit, want] : cases) EXPECT_EQ(clampQueryLimit(limit), want) << limit;
}

// The id is fixed by its four inputs, so the pinned value guards the hash and its format. Changing
// only the height or only the time must give another id, which keeps repeated actions on one
// intent apart.
TEST(RecordID, HashOfActionIntentTimeHeight) {
  const std::string id = recordID("freeze", "intent_1", 1700000000, 10);
  EXPECT_EQ(id, "mod_702bded8ffb9f4b9");
  EXPECT_NE(recordID("freeze", "intent_1", 1700000000, 11), id);
  EXPECT_NE(recordID("freeze", "intent_1", 1700000001, 10), id);
  // A negative time is still accepted, and the length stays at 20: "mod_" and sixteen hex digits.
  EXPECT_EQ(recordID("block", "x", -1, 0).size(), 20u);
}

}  // namespace
}  // namespace korvel::moderation::testing
