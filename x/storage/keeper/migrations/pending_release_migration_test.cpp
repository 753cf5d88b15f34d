/*
 * Runs the pending-release migration on a fixture store and checks the miners, the marker, the
 * event and the log line. The cases cover a mix of share states, a store without intents and a
 * pool record that does not decode.
 */
#include "x/storage/keeper/migrations/pending_release_migration.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/migrations/migration_fixture.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::MigrationTest;
using Attrs = std::vector<std::pair<std::string, std::string>>;

void addShare(v1::Intent& intent, const std::string& miner, const std::string& share,
              const std::string& released) {
  // Shares go into the first tranche, which is made here if the intent has none, so a caller may
  // also add it beforehand as intent_b does.
  if (intent.release_tranches().empty()) intent.add_release_tranches();
  auto* s = intent.mutable_release_tranches(0)->add_shares();
  s->set_miner_address(miner);
  s->set_share(share);
  s->set_released(released);
}

class PendingReleaseMigrationTest : public MigrationTest {};

TEST_F(PendingReleaseMigrationTest, ProjectsUnreleasedRemaindersOntoTheMiners) {
  const std::string m1 = bech(1), m2 = bech(2), m3 = bech(3), gone = bech(4);
  putMiner(testing::activeMiner(m1));
  v1::Miner already = testing::activeMiner(m2);
  // Equal to what the shares will add up to, so this miner is seen but not rewritten.
  already.set_pending_miner_release("50");
  putMiner(already);
  v1::Miner untouched = testing::activeMiner(m3);
  // Neither of this miner's shares leaves a positive remainder, so the stored amount must survive
  // instead of being set to zero.
  untouched.set_pending_miner_release("777");
  putMiner(untouched);

  v1::Intent a = testing::paidIntent("intent_a", bech(9));
  addShare(a, m1, "100", "30");   // 70
  addShare(a, m2, "50", "");      // 50, already stored
  addShare(a, m3, "10", "10");    // fully released
  addShare(a, m3, "10", "20");    // over-released
  addShare(a, gone, "5", "1");    // orphaned 4
  putIntent(a);
  v1::Intent b = testing::paidIntent("intent_b", bech(9));
  b.add_release_tranches();
  addShare(b, m1, "8", "0");  // adds up with intent_a
  putIntent(b);
  v1::RewardPools pools;
  pools.set_pending_miner_release("130");
  ASSERT_TRUE(k().SetRewardPools(ctx(), pools));

  ASSERT_TRUE(MigrateMinerPendingReleaseV1(keeper_, ctx()));
  // 70 from intent_a plus 8 from intent_b.
  EXPECT_EQ(miner(m1).pending_miner_release(), "78");
  EXPECT_EQ(miner(m2).pending_miner_release(), "50");
  EXPECT_EQ(miner(m3).pending_miner_release(), "777");
  EXPECT_TRUE(marked(kPendingReleaseMigrationKey));
  auto events = eventsOf("korvel.storage.miner_pending_release_v1");
  ASSERT_EQ(events.size(), 1u);
  // Five shares in intent_a and one in intent_b make 6. The projection is 78 + 50 = 128, with the
  // 4 for the missing miner kept apart. The pool's 130 is reported as stored, although it differs
  // from the projection.
  EXPECT_EQ(events[0].attrs, (Attrs{{"intents_scanned", "2"},
                                    {"shares_scanned", "6"},
                                    {"miners_patched", "1"},
                                    {"projected_wei", "128"},
                                    {"orphaned_wei", "4"},
                                    {"pool_pending_wei", "130"}}));
  auto line = lines("miner-pending-release-v1: per-miner projection backfilled");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(field(line[0], "miners_seen"), "2");
  EXPECT_EQ(field(line[0], "miners_patched"), "1");

  // Emptied first, so that an event from the second run would show; the marker makes that run
  // return before it emits.
  ctx().events().take();
  ASSERT_TRUE(MigrateMinerPendingReleaseV1(keeper_, ctx()));
  EXPECT_TRUE(ctx().events().events().empty());
}

// With nothing to project the migration still completes, and the pool amount comes from its own
// record.
TEST_F(PendingReleaseMigrationTest, NoIntentsReportsZerosAndThePool) {
  v1::RewardPools pools;
  pools.set_pending_miner_release("9");
  ASSERT_TRUE(k().SetRewardPools(ctx(), pools));
  ASSERT_TRUE(MigrateMinerPendingReleaseV1(keeper_, ctx()));
  auto events = eventsOf("korvel.storage.miner_pending_release_v1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attrs, (Attrs{{"intents_scanned", "0"},
                                    {"shares_scanned", "0"},
                                    {"miners_patched", "0"},
                                    {"projected_wei", "0"},
                                    {"orphaned_wei", "0"},
                                    {"pool_pending_wei", "9"}}));
}

TEST_F(PendingReleaseMigrationTest, AnUnreadablePoolsRecordFailsWithoutTheMarker) {
  kv().set(singletonKey(kRewardPoolsKey), Bytes{0xff});
  auto r = MigrateMinerPendingReleaseV1(keeper_, ctx());
  // The pool is loaded after the miner loop and before the marker, so this failure leaves the
  // migration open to run again.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("miner-pending-release-v1: load pools: "));
  EXPECT_FALSE(marked(kPendingReleaseMigrationKey));
}

}  // namespace
}  // namespace korvel::storage
