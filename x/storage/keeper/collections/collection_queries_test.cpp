// The collection queries: required ids, a user's collections newest first, and the record
// filter with its ordering, offset, limit and silent 2000-record cap.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/collections/collection_fixture.h"
#include "x/storage/keeper/collections/collection_queries.h"
#include "x/storage/types/errors.h"

namespace korvel::storage::testing {
namespace {

// The helpers write straight to the store and not through messages, so a test can choose ids,
// owners and creation times freely, including equal times that test the tie-breaks.
class CollectionQueriesTest : public KeeperTest {
 protected:
  void collection(const std::string& id, const std::string& user, int64_t created) {
    v1::DataCollection c;
    c.set_collection_id(id);
    c.set_user(user);
    c.set_created_at_unix(created);
    ASSERT_TRUE(SetCollection(k(), ctx(), c));
  }
  void record(const std::string& id, int64_t created, const std::string& kind = "file",
              const std::string& parent = "") {
    v1::DataRecord r;
    r.set_record_id(id);
    // Each record goes into c1, the same collection that records() lists, so the tests need not
    // repeat the id.
    r.set_collection_id("c1");
    r.set_created_at_unix(created);
    r.set_kind(kind);
    r.set_parent_record(parent);
    ASSERT_TRUE(SetRecord(k(), ctx(), r));
  }
  // Runs the listing with an edited filter and returns just the ids, in the order received. An
  // empty function leaves the filter at its defaults, which is how the "all" row and records({})
  // ask for everything.
  std::vector<std::string> records(const std::function<void(v1::CollectionFilter&)>& edit) {
    v1::CollectionFilter f;
    if (edit) edit(f);
    std::vector<std::string> out;
    for (const auto& r : listCollectionRecords(k(), ctx(), "c1", f)) out.push_back(r.record_id());
    return out;
  }
};

TEST_F(CollectionQueriesTest, UserCollectionsNewestFirst) {
  // c_b is stored before c_a with the same time, so the expected c_a, c_b shows the tie going to
  // the smaller id and not to insertion order. c_d has the latest time but another user, so it
  // must not appear.
  collection("c_b", "u", 10);
  collection("c_a", "u", 10);
  collection("c_c", "u", 20);
  collection("c_d", "v", 30);
  std::vector<std::string> ids;
  for (const auto& c : listUserCollections(k(), ctx(), "u")) ids.push_back(c.collection_id());
  EXPECT_EQ(ids, (std::vector<std::string>{"c_c", "c_a", "c_b"}));
  v1::QueryUserCollectionsRequest req;
  req.set_user("u");
  EXPECT_EQ(QueryUserCollections(k(), ctx(), req)->collections_size(), 3);
  EXPECT_THAT(QueryUserCollections(k(), ctx(), {}).error().text(),
              ::testing::StartsWith("user is required"));
}

TEST_F(CollectionQueriesTest, TheFilterThenOrderThenOffsetAndLimit) {
  collection("c1", "u", 1);
  // The ids run against the times: the store walks r_1, r_3, r_4, r_5, while oldest first is r_5,
  // r_3, r_4, r_1. A missing sort would therefore show. The two records at 200 serve both the
  // tie-break and the exclusive time bounds.
  record("r_5", 100);
  record("r_3", 200, "dir");
  record("r_4", 200, "file", "r_3");
  record("r_1", 300);
  struct Case {
    const char* name;
    std::function<void(v1::CollectionFilter&)> edit;
    std::vector<std::string> want;
  } cases[] = {
      {"all, oldest first", {}, {"r_5", "r_3", "r_4", "r_1"}},
      {"kind", [](auto& f) { f.set_kind("dir"); }, {"r_3"}},
      {"children", [](auto& f) { f.set_parent_record("r_3"); }, {"r_4"}},
      {"after", [](auto& f) { f.set_after_unix(200); }, {"r_1"}},
      {"before", [](auto& f) { f.set_before_unix(200); }, {"r_5"}},
      {"newest with limit 1",
       [](auto& f) {
         // The limit is applied after the reversal. Cutting first would keep r_5, the oldest,
         // where the newest is wanted.
         f.set_reverse(true);
         f.set_limit(1);
       },
       {"r_1"}},
      {"reverse, equal times by greater id first",
       [](auto& f) {
         // Reversed, the list is r_1, r_4, r_3, r_5. Skipping one and taking two leaves r_4, r_3.
         f.set_reverse(true);
         f.set_offset(1);
         f.set_limit(2);
       },
       {"r_4", "r_3"}},
      {"offset equal to the count", [](auto& f) { f.set_offset(4); }, {}},
      {"negative offset and limit mean none", [](auto& f) {
         f.set_offset(-1);
         f.set_limit(-1);
       },
       {"r_5", "r_3", "r_4", "r_1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(records(c.edit), c.want) << c.name;
}

TEST_F(CollectionQueriesTest, OnlyTheFirstTwoThousandRecordsAreConsidered) {
  collection("c1", "u", 1);
  // Zero padding makes the byte order of the ids match their numbers, so the first 2000 in the
  // store are r_00000 to r_01999. The times cycle through 994 to 1000, so sorting by time mixes
  // the ids.
  for (int i = 0; i < 2500; ++i) record(fmt::format("r_{:05}", i), 1000 - i % 7);
  auto all = records({});
  ASSERT_EQ(all.size(), 2000u);
  // The list is ordered by time, so its last element need not have the greatest id and the maximum
  // has to be searched for. Finding r_01999 shows that the cut was made by id before the sort.
  EXPECT_EQ(*std::max_element(all.begin(), all.end()), "r_01999");
  v1::QueryCollectionRecordsRequest req;
  req.set_collection_id("c1");
  req.mutable_filter()->set_limit(5);
  auto resp = QueryCollectionRecords(k(), ctx(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->records_size(), 5);
  // The response repeats the filter it was asked with, alongside the collection and its records.
  EXPECT_EQ(resp->filter().limit(), 5);
  EXPECT_EQ(resp->collection().collection_id(), "c1");
}

TEST_F(CollectionQueriesTest, RequiredIdsAndAbsentRecords) {
  struct Case {
    const char* name;
    Result<void> got;
    const RegisteredError* code;
    std::string text;
  };
  // The queries return different response types. Dropping the value and keeping the error lets the
  // results share one table.
  auto asVoid = [](const auto& r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  v1::QueryCollectionRequest missing;
  missing.set_collection_id("c_x");
  v1::QueryCollectionRecordsRequest missingRecords;
  missingRecords.set_collection_id("c_x");
  v1::QueryRecordRequest missingRecord;
  missingRecord.set_record_id("r_x");
  // The queries run while the table is built, and the loop afterwards only inspects the stored
  // outcomes. The rows pair an empty id with an unknown one, which must give different codes.
  Case cases[] = {
      {"collection id", asVoid(QueryCollection(k(), ctx(), {})), &ErrInvalidRequest,
       "collection is required: invalid request"},
      {"collection", asVoid(QueryCollection(k(), ctx(), missing)), &ErrCollectionNotFound,
       "collection c_x: collection not found"},
      {"records id", asVoid(QueryCollectionRecords(k(), ctx(), {})), &ErrInvalidRequest,
       "collection is required: invalid request"},
      {"records", asVoid(QueryCollectionRecords(k(), ctx(), missingRecords)),
       &ErrCollectionNotFound, "collection c_x: collection not found"},
      {"record id", asVoid(QueryRecord(k(), ctx(), {})), &ErrInvalidRequest,
       "record is required: invalid request"},
      {"record", asVoid(QueryRecord(k(), ctx(), missingRecord)), &ErrRecordNotFound,
       "record r_x: record not found"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(c.got.error().is(*c.code)) << c.name;
    // The full text is compared, so the registered error's own wording at the end is fixed along
    // with the detail in front.
    EXPECT_EQ(c.got.error().text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace korvel::storage::testing
