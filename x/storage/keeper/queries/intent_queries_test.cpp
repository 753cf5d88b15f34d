/*
 * Exercises the intent reads, and the parameter and reward pool reads, against a store filled by
 * the fixture. The cases look at the edges: the scan limit from both sides, owner text that
 * matches nothing, records overwritten with undecodable bytes, and a store with nothing in it.
 * Error texts are compared in full, so changing a message in the handlers breaks these tests.
 */
#include "x/storage/keeper/queries/intent_queries.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/queries/params_queries.h"
#include "x/storage/keeper/queries/queries_fixture.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::paidIntent;

class IntentQueriesTest : public testing::QueriesTest {};

TEST_F(IntentQueriesTest, UnfilteredUserIntentsStopAtTheScanLimit) {
  // Exactly the limit, which must still be accepted; the next intent stored tips the query into
  // refusal.
  putIntents(5000);
  auto all = QueryUserIntents(k(), ctx(), {});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->intents_size(), 5000);
  // The zero-padded ids sort as text in numeric order, so the last of 5000 is number 4999.
  EXPECT_EQ(all->intents(4999).intent_id(), "intent_04999");

  // Given to another owner, so the query by owner further down still expects 5000 of the 5001
  // intents.
  putIntent(paidIntent("intent_05000", bech(0x42)));
  auto over = QueryUserIntents(k(), ctx(), {});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrInvalidRequest));
  EXPECT_EQ(over.error().text(),
            "user_intents: no user filter and more than 5000 intents on chain; pass user to narrow "
            "the scan: invalid request");
  // A filter has no limit.
  v1::QueryUserIntentsRequest byUser;
  byUser.set_user(bech(0x41));
  auto owned = QueryUserIntents(k(), ctx(), byUser);
  ASSERT_TRUE(owned) << owned.error().text();
  EXPECT_EQ(owned->intents_size(), 5000);
}

TEST_F(IntentQueriesTest, UserIntentsTakeTheOwnerTextAsGiven) {
  putIntent(paidIntent("intent_b", bech(0x41)));
  // Stored after intent_b but expected before it, since the walk follows intent ids.
  putIntent(paidIntent("intent_a", bech(0x41)));
  putIntent(paidIntent("intent_c", bech(0x42)));
  struct Case {
    std::string user;
    std::vector<std::string> ids;
  };
  // The second and third owners were never stored. An unknown owner gives an empty success, not an
  // error, and text starting with 0x is not rejected for its form.
  for (const auto& c : std::vector<Case>{{bech(0x41), {"intent_a", "intent_b"}},
                                         {"0x" + std::string(40, '4') + "1", {}},
                                         {bech(0x43), {}}}) {
    v1::QueryUserIntentsRequest req;
    req.set_user(c.user);
    auto got = QueryUserIntents(k(), ctx(), req);
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> ids;
    for (const auto& i : got->intents()) ids.push_back(i.intent_id());
    EXPECT_EQ(ids, c.ids) << c.user;
  }
}

TEST_F(IntentQueriesTest, IntentNotFoundIsBare) {
  auto i = paidIntent("intent_x", bech(0x41));
  putIntent(i);
  // Overwrites the stored record in place, so the id exists but its value no longer decodes.
  corrupt(intentKey("intent_x"));
  // Absent, undecodable and empty ids must be indistinguishable to the caller: same error, with no
  // id or detail wrapped around it.
  for (std::string id : {"intent_missing", "intent_x", ""}) {
    v1::QueryIntentRequest req;
    req.set_intent_id(id);
    auto got = QueryIntent(k(), ctx(), req);
    ASSERT_FALSE(got) << id;
    EXPECT_TRUE(got.error().is(ErrIntentNotFound));
    EXPECT_EQ(got.error().text(), "intent not found");
  }
}

TEST_F(IntentQueriesTest, IntentsByRootLeaveOutRecordsThatNoLongerLoad) {
  for (std::string id : {"intent_a", "intent_b", "intent_c"}) {
    auto i = paidIntent(id, bech(0x41));
    i.set_file_root("shared-root");
    putIntent(i);
  }
  // Only the record is damaged; the index entry under the shared root still names intent_b, which
  // makes the handler meet an id it can't load.
  corrupt(intentKey("intent_b"));
  v1::QueryIntentsByRootRequest req;
  req.set_file_root("shared-root");
  auto got = QueryIntentsByRoot(k(), ctx(), req);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->intents_size(), 2);
  EXPECT_EQ(got->intents(0).intent_id(), "intent_a");
  EXPECT_EQ(got->intents(1).intent_id(), "intent_c");
}

TEST_F(IntentQueriesTest, ChainStatsCountEveryIntentThroughItsHeader) {
  // An empty store gives zeros and a success, not a not-found error.
  auto empty = QueryChainStats(k(), ctx(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->intents_total(), 0u);
  EXPECT_EQ(empty->intents_finalized(), 0u);
  EXPECT_EQ(empty->total_uploaded_bytes(), 0);

  auto a = paidIntent("intent_a", bech(0x41));
  a.set_uploaded_size(700);
  auto b = paidIntent("intent_b", bech(0x41));
  b.set_status("uploaded");
  // A negative size shows that the unsigned accumulator returns to a correct signed total.
  b.set_uploaded_size(-200);
  auto c = paidIntent("intent_c", bech(0x41));
  c.set_status("Finalized");
  c.set_uploaded_size(5);
  for (const auto& i : {a, b, c}) putIntent(i);
  // No intent_d was stored before, so this key holds nothing but undecodable bytes; the total must
  // stay at 3.
  corrupt(intentKey("intent_d"));
  auto got = QueryChainStats(k(), ctx(), {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->intents_total(), 3u);
  EXPECT_EQ(got->intents_finalized(), 1u);
  // 700 - 200 + 5 = 505: sizes are summed whatever the status, while the finalized count is
  // filtered.
  EXPECT_EQ(got->total_uploaded_bytes(), 505);
}

TEST_F(IntentQueriesTest, ParamsAndPoolsBeforeAnythingIsStored) {
  auto params = QueryParams(k(), ctx(), {});
  ASSERT_TRUE(params) << params.error().text();
  // Comparing the serialized bytes covers every field at once, including ones added later.
  EXPECT_EQ(params->params().SerializeAsString(), DefaultParams().SerializeAsString());
  auto pools = QueryRewardPools(k(), ctx(), {});
  ASSERT_TRUE(pools) << pools.error().text();
  // Amounts are text, and with no pools stored they come back as empty strings rather than "0".
  EXPECT_EQ(pools->pools().storage_pool_remaining(), "");
  EXPECT_EQ(pools->pools().slashed_compensation(), "");

  corrupt(Bytes{0x11});  // the reward pools
  // Absent pools are a success, but pools that are present and undecodable must surface as an
  // error.
  EXPECT_FALSE(QueryRewardPools(k(), ctx(), {}));
}

}  // namespace
}  // namespace korvel::storage
