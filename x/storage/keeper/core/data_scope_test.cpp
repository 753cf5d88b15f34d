/*
 * Checks both scope lookups against a test keeper whose neighbour modules are replaced by
 * recording services. Intents go through the keeper's own store, while envelopes are placed
 * straight into the recording services' map. A scripted reply there stands in for the walk when a
 * failure is wanted.
 */
#include "x/storage/keeper/core/data_scope.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"

namespace korvel::storage {
namespace {

using testing::bech;

class DataScopeTest : public testing::KeeperTest {
 protected:
  DataScopeTest() { keeper_.SetNeighbourServices(rs_.all()); }
  // Files an envelope under its id; a second call with the same id replaces the first.
  void envelope(const std::string& id, const std::string& share, const std::string& intent) {
    v1::KeyEnvelope e;
    e.set_envelope_id(id);
    e.set_share_id(share);
    e.set_intent_id(intent);
    rs_.envelopes[id] = e;
  }
  testing::RecordingServices rs_{keeper_};
};

TEST_F(DataScopeTest, IntentScopeReportsOwnerAndCollection) {
  v1::Intent plain = testing::paidIntent("intent-a", bech(0x31));
  v1::Intent filed = testing::paidIntent("intent-b", bech(0x32));
  filed.set_collection_id("col-7");
  ASSERT_TRUE(k().SetIntent(ctx(), plain));
  ASSERT_TRUE(k().SetIntent(ctx(), filed));

  EXPECT_EQ(IntentScope(k(), ctx(), "intent-a"), (IntentScopeResult{bech(0x31), "", true}));
  EXPECT_EQ(IntentScope(k(), ctx(), "intent-b"), (IntentScopeResult{bech(0x32), "col-7", true}));
  EXPECT_EQ(IntentScope(k(), ctx(), "intent-gone"), IntentScopeResult{});
  // Written past SetIntent, because a lone 0xff is an unfinished protobuf tag and cannot decode.
  // The lookup must answer as it does for a missing intent.
  kv().set(intentKey("intent-bad"), Bytes{0xff});
  EXPECT_EQ(IntentScope(k(), ctx(), "intent-bad"), IntentScopeResult{});
}

// The first envelope names intent-b, so the expected order differs from a sorted one. The third
// repeats an intent, the fourth has none and the fifth belongs to another share; none of these may
// add to the list.
TEST_F(DataScopeTest, ShareIntentsListsEachIntentOnceInWalkOrder) {
  envelope("env-1", "share-x", "intent-b");
  envelope("env-2", "share-x", "intent-a");
  envelope("env-3", "share-x", "intent-b");
  envelope("env-4", "share-x", "");
  envelope("env-5", "share-y", "intent-c");
  auto r = ShareIntents(k(), ctx(), "share-x");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.intentIds, (std::vector<std::string>{"intent-b", "intent-a"}));

  auto none = ShareIntents(k(), ctx(), "share-none");
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.intentIds.empty());
}

// The script fails the walk itself, and the error text must arrive unchanged.
TEST_F(DataScopeTest, ShareIntentsPassesTheWalkErrorOn) {
  rs_.script["IterateEnvelopesByShare"] = [](const chain::Context&) -> Result<void> {
    return fail("index walk broke");
  };
  auto r = ShareIntents(k(), ctx(), "share-x");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "index walk broke");
}

}  // namespace
}  // namespace korvel::storage
