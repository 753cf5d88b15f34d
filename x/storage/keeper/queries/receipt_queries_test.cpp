/*
 * Runs the receipt queries against a keeper filled through the fixture, covering order,
 * undecodable records, lookup by hash or CID, and the refusal once a scan passes 5000 receipts.
 * Each test appends records, queries, then often appends or corrupts one more record and queries
 * again, so the order of steps inside a test matters. Refusals are checked by their full text,
 * which makes the wording part of what these tests hold fixed.
 */
#include "x/storage/keeper/queries/receipt_queries.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/queries/queries_fixture.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::receiptOf;

class ReceiptQueriesTest : public testing::QueriesTest {
 protected:
  // Sends both values as given, untrimmed, and returns a failure to the caller, so a test can
  // check whitespace handling and refusals alike.
  Result<v1::QueryReceiptsResponse> byShard(const std::string& hash, const std::string& cid) {
    v1::QueryReceiptsByShardRequest req;
    req.set_shard_hash(hash);
    req.set_shard_cid(cid);
    return QueryReceiptsByShard(k(), ctx(), req);
  }
};

const std::string kHash = std::string(64, 'a');

TEST_F(ReceiptQueriesTest, UnfilteredReceiptsStopAtTheScanLimit) {
  // Exactly 5000 receipts still succeed; the 5001st turns the answer into an error, not a
  // shortened list.
  appendReceipts("intent_a", 5000);
  auto all = QueryReceipts(k(), ctx(), {});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->receipts_size(), 5000);

  append(receiptOf("intent_b", 0, 0, bech(0x52), kHash, 100));
  auto over = QueryReceipts(k(), ctx(), {});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrInvalidRequest));
  EXPECT_EQ(over.error().text(),
            "receipts: no intent_id filter and more than 5000 receipts on chain; pass intent_id to "
            "narrow the scan: invalid request");
}

TEST_F(ReceiptQueriesTest, AnIntentsReceiptsComeBySegmentThenShard) {
  // The insertion order differs from the expected one, and shard 10 beside shard 2 tells numeric
  // order from text order, where "10" would come before "2".
  for (auto [seg, shard] : {std::pair{1, 0}, {0, 2}, {0, 10}, {0, 1}}) {
    append(receiptOf("intent_a", seg, shard, bech(0x51), kHash, 100));
  }
  // This id starts with "intent_a", so a walk bounded by the bare id text would wrongly return a
  // fifth receipt.
  append(receiptOf("intent_ab", 0, 0, bech(0x51), kHash, 100));
  v1::QueryReceiptsRequest req;
  req.set_intent_id("intent_a");
  auto got = QueryReceipts(k(), ctx(), req);
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::pair<int, int>> slots;
  for (const auto& r : got->receipts()) slots.emplace_back(r.segment_index(), r.shard_index());
  EXPECT_EQ(slots, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 10}, {1, 0}}));

  // The intent's walk reports a record that does not decode; the unfiltered walk skips it.
  corrupt(receiptKey("intent_a", 0, 2));
  EXPECT_FALSE(QueryReceipts(k(), ctx(), req));
  auto all = QueryReceipts(k(), ctx(), {});
  ASSERT_TRUE(all) << all.error().text();
  // Five receipts were stored and one is now unreadable: three of intent_a and the one of
  // intent_ab remain.
  EXPECT_EQ(all->receipts_size(), 4);
}

TEST_F(ReceiptQueriesTest, ShardLookupsByHashOrCid) {
  append(receiptOf("intent_a", 0, 0, bech(0x51), kHash, 100));
  append(receiptOf("intent_b", 0, 3, bech(0x52), kHash, 100));
  auto upper = receiptOf("intent_c", 0, 0, bech(0x53), std::string(64, 'A'), 100);
  // Replaces the CID the fixture derived from the hash, so "cid-x" belongs to intent_c alone.
  upper.set_shard_cid("cid-x");
  append(upper);
  // An empty error means the lookup must succeed, even with no intents listed: "cid-none" expects
  // an empty answer, not a failure.
  struct Case {
    std::string hash, cid;
    std::vector<std::string> intents;  // empty with error set: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {kHash, "", {"intent_a", "intent_b"}, ""},
      {" \t" + kHash + "\n", "", {"intent_a", "intent_b"}, ""},
      {kHash, "cid-x", {"intent_a", "intent_b"}, ""},  // the hash wins
      {std::string(64, 'A'), "", {"intent_c"}, ""},    // the index keeps cases apart
      {"", " cid-x ", {"intent_c"}, ""},
      {"", "cid-" + kHash, {"intent_a", "intent_b"}, ""},
      {"", "cid-none", {}, ""},
      {"  ", "", {}, "receipts_by_shard: shard_hash or shard_cid is required: invalid request"},
  };
  for (const auto& c : cases) {
    auto got = byShard(c.hash, c.cid);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.hash;
      EXPECT_TRUE(got.error().is(ErrInvalidRequest));
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> intents;
    for (const auto& r : got->receipts()) intents.push_back(r.intent_id());
    // Compares whole vectors, so intent_a must come before intent_b as well as both being present.
    EXPECT_EQ(intents, c.intents) << c.hash << "|" << c.cid;
  }
}

TEST_F(ReceiptQueriesTest, AHashLookupRefusesPastTheScanLimit) {
  appendReceipts("intent_a", 5000, kHash);
  auto all = byShard(kHash, "");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->receipts_size(), 5000);
  // The limit counts across intents: this receipt belongs to another intent but shares the hash,
  // making 5001.
  append(receiptOf("intent_b", 0, 0, bech(0x52), kHash, 100));
  // The leading space is gone from the expected message, so the hash is trimmed before it is
  // looked up and reported.
  auto over = byShard(" " + kHash, "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "receipts_by_shard: more than 5000 receipts for hash " + kHash + ": invalid request");
}

TEST_F(ReceiptQueriesTest, ACidLookupRefusesOnceItLooksPastTheLimit) {
  appendReceipts("intent_a", 5000, kHash);  // every CID is "cid-" + kHash
  const std::string cid = "cid-" + kHash;
  auto exact = byShard("", cid);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->receipts_size(), 5000);

  // A receipt after the 5000th match is visited, matching or not.
  append(receiptOf("intent_b", 0, 0, bech(0x52), std::string(64, 'b'), 100));
  auto over = byShard("", cid);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "receipts_by_shard: CID lookup exceeded 5000 receipts; pass shard_hash instead: "
            "invalid request");
}

}  // namespace
}  // namespace korvel::storage
