/*
 * Checks paging, filtering, truncation and single lookup of repair tasks, using records written
 * straight into the store. The helpers write one record or run one page query, and the tests
 * compare sizes, first ids and the truncated flag.
 */
#include "x/storage/keeper/queries/repair_task_queries.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/queries/queries_fixture.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

class RepairTaskQueriesTest : public testing::QueriesTest {
 protected:
  // Written the way the repair subsystem stores them: the record under 0x09 + id.
  void putTask(const std::string& id, const std::string& intent, const std::string& status) {
    v1::RepairTask t;
    t.set_task_id(id);
    t.set_intent_id(intent);
    t.set_status(status);
    // Writes the record alone and touches no index, which is enough for queries that read tasks by
    // key.
    kv().set(repairTaskKey(id), encodeRecord(t));
  }
  v1::QueryRepairTasksResponse page(const std::string& intent, const std::string& status,
                                    uint32_t limit, uint32_t offset) {
    v1::QueryRepairTasksRequest req;
    req.set_intent_id(intent);
    req.set_status(status);
    req.set_limit(limit);
    req.set_offset(offset);
    auto got = QueryRepairTasks(k(), ctx(), req);
    // A failed query is recorded here without ending the test; the caller then gets an empty
    // response.
    EXPECT_TRUE(got) << got.error().text();
    return got.value_or(v1::QueryRepairTasksResponse{});
  }
};

TEST_F(RepairTaskQueriesTest, PagesFilterAndCount) {
  // Odd and claimed together means i % 6 == 3, that is 3, 9, 15 up to 297: 50 tasks. With offset 1
  // the first is skipped, leaving 49 that start at repair_0009.
  for (int i = 0; i < 300; ++i) {
    putTask(fmt::format("repair_{:04}", i), i % 2 ? "intent_odd" : "intent_even",
            i % 3 ? "open" : "claimed");
  }
  // The unreadable record sorts right after repair_0000, yet the totals below stay at 300, so the
  // walk passes over it.
  corrupt(repairTaskKey("repair_0000a"));
  struct Case {
    std::string intent, status;
    uint32_t limit, offset;
    int returned;
    std::string first;
  };
  // A limit of 5000 is cut to 1000, still enough for all 300; offset 295 leaves the last 5.
  for (const auto& c : std::vector<Case>{
           {"", "", 0, 0, 200, "repair_0000"},  // limit 0 is the default page
           {"", "", 5000, 0, 300, "repair_0000"},
           {"", "", 10, 295, 5, "repair_0295"},
           {"intent_odd", "claimed", 0, 0, 50, "repair_0003"},
           {"intent_odd", "claimed", 0, 1, 49, "repair_0009"},
           {"intent_none", "", 0, 0, 0, ""},
       }) {
    auto got = page(c.intent, c.status, c.limit, c.offset);
    EXPECT_EQ(got.tasks_size(), c.returned) << c.intent << c.status << c.limit << c.offset;
    EXPECT_EQ(got.returned(), static_cast<uint32_t>(c.returned));
    EXPECT_FALSE(got.truncated());
    if (c.returned > 0) {
      EXPECT_EQ(got.tasks(0).task_id(), c.first);
    }
  }
}

TEST_F(RepairTaskQueriesTest, AScanPastTheLimitIsTruncated) {
  // Five-digit padding keeps text order equal to numeric order. With 6000 tasks, 1000 lie beyond
  // the scan limit.
  for (int i = 0; i < 6000; ++i) putTask(fmt::format("repair_{:05}", i), "intent_a", "open");
  // No task is claimed, so the walk examines 5000 without a match and stops on the next.
  auto none = page("", "claimed", 0, 0);
  EXPECT_EQ(none.tasks_size(), 0);
  EXPECT_TRUE(none.truncated());
  // The offset counts at most the scan limit: 6000 skips 5000 and the scan ends there.
  auto skipped = page("", "", 0, 6000);
  EXPECT_EQ(skipped.tasks_size(), 0);
  EXPECT_TRUE(skipped.truncated());
  // A full page ends the walk before the limit is reached.
  auto first = page("", "", 1000, 0);
  EXPECT_EQ(first.returned(), 1000u);
  EXPECT_FALSE(first.truncated());
}

TEST_F(RepairTaskQueriesTest, OneTaskById) {
  putTask("repair_a", "intent_a", "open");
  v1::QueryRepairTaskRequest req;
  req.set_task_id("repair_a");
  auto found = QueryRepairTask(k(), ctx(), req);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->task().intent_id(), "intent_a");
  req.set_task_id("repair_b");
  // An unknown id is an invalid request naming the id, not an empty success.
  auto missing = QueryRepairTask(k(), ctx(), req);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrInvalidRequest));
  EXPECT_EQ(missing.error().text(), "repair task repair_b not found: invalid request");
}

}  // namespace
}  // namespace korvel::storage
