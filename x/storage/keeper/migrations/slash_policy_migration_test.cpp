/*
 * Checks which parameter pairs the slashing migration leaves alone, what it logs, and how it
 * treats a missing or undecodable record. The tables reuse one store, so each case removes the
 * marker before it runs.
 */
#include "x/storage/keeper/migrations/slash_policy_migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/codec.h"
#include "korvel/storage/v1/params.pb.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/migrations/migration_fixture.h"

namespace korvel::storage {
namespace {

using testing::MigrationTest;

class SlashPolicyMigrationTest : public MigrationTest {
 protected:
  Result<void> run() { return migrateSlashPolicyOnce(keeper_, ctx()); }
  // Hides the base method of the same name, so the call has to name the base class to reach it.
  bool marked() { return MigrationTest::marked(kSlashPolicyMigrationKey); }
};

TEST_F(SlashPolicyMigrationTest, LeavesEveryOtherPairAlone) {
  // Each pair differs from 3 and 1000 in at least one field; the first four change just one of
  // them, and the last is already the new policy.
  struct Case {
    uint32_t degrade, cap;
  } cases[] = {{3, 1200}, {4, 1000}, {0, 1000}, {3, 0}, {720, 10000}};
  for (const auto& c : cases) {
    // Without this, the marker from the case before would end the run before the parameters are
    // read.
    kv().remove(Bytes{kSlashPolicyMigrationKey});
    v1::Params p;
    p.set_degrade_after_failed_epochs(c.degrade);
    p.set_proof_failure_slash_cap_bps(c.cap);
    const Bytes raw = chain::marshal(p);
    kv().set(Bytes{kParamsKey}, raw);
    ASSERT_TRUE(run());
    // Comparing bytes shows that a skipped record keeps its exact encoding, not just equal values.
    EXPECT_EQ(*kv().get(Bytes{kParamsKey}), raw) << c.degrade << "/" << c.cap;
    EXPECT_TRUE(marked());
  }
  // Covers all the cases together: a skip logs a line but emits no event.
  EXPECT_TRUE(ctx().events().events().empty());
}

// One info line: the new values when rewritten, the stored ones when skipped.
TEST_F(SlashPolicyMigrationTest, LogsWhatItDid) {
  struct Case {
    uint32_t degrade, cap;
    const char* message;
    const char* loggedDegrade;
    const char* loggedCap;
  } cases[] = {
      {3, 1000, "slash-policy-v1: slashing policy migrated", "720", "10000"},
      {3, 1200, "slash-policy-v1: skipped, values already governed", "3", "1200"},
      {4, 1000, "slash-policy-v1: skipped, values already governed", "4", "1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + std::string(" ") + c.loggedDegrade);
    kv().remove(Bytes{kSlashPolicyMigrationKey});
    // Cleared for each case, so the counts below cover this case alone.
    host_.logs().clear();
    v1::Params p;
    p.set_degrade_after_failed_epochs(c.degrade);
    p.set_proof_failure_slash_cap_bps(c.cap);
    storeParams(p);
    ASSERT_TRUE(run());
    ASSERT_EQ(linesTagged("slash-policy-v1"), 1u);
    auto line = lines(c.message);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].level, chain::LogLevel::Info);
    EXPECT_EQ(field(line[0], "module"), "x/storage");
    EXPECT_EQ(field(line[0], "degrade_after_failed_epochs"), c.loggedDegrade);
    EXPECT_EQ(field(line[0], "proof_failure_slash_cap_bps"), c.loggedCap);
    ASSERT_TRUE(run());  // marked: nothing more to say
    // Still the one line from the first run, as the logs were not cleared in between.
    EXPECT_EQ(linesTagged("slash-policy-v1"), 1u);
  }
}

TEST_F(SlashPolicyMigrationTest, NoParamsOnlyMarks) {
  ASSERT_TRUE(run());
  EXPECT_TRUE(marked());
  // The migration must not create a parameters record where there was none.
  EXPECT_FALSE(kv().has(Bytes{kParamsKey}));
  EXPECT_EQ(linesTagged("slash-policy-v1"), 0u);
  EXPECT_TRUE(ctx().events().events().empty());
  // Once marked, later parameters are not looked at.
  v1::Params p;
  p.set_degrade_after_failed_epochs(3);
  // This is exactly the pair that would be rewritten if the marker were not there.
  p.set_proof_failure_slash_cap_bps(1000);
  kv().set(Bytes{kParamsKey}, chain::marshal(p));
  ASSERT_TRUE(run());
  EXPECT_EQ(*kv().get(Bytes{kParamsKey}), chain::marshal(p));
}

TEST_F(SlashPolicyMigrationTest, UndecodableParamsFailAndWriteNothing) {
  kv().set(Bytes{kParamsKey}, Bytes{0xff, 0xff});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("slash-policy-v1: decode params: "));
  // Leaving the marker unset lets a later call try again, unlike the case with no record, which
  // counts as done.
  EXPECT_FALSE(marked());
}

}  // namespace
}  // namespace korvel::storage
