/*
 * Runs the emission migrations against a keeper on a test host and checks the stored keys, events
 * and log lines they leave. Tests put state straight into the store, call a migration, often call
 * it again, and compare. Events and logs pile up within one test, so a count covers all the calls
 * since they were last taken or cleared. The cases centre on repeat runs, partly missing keys and
 * records that can't be decoded.
 */
#include "x/storage/keeper/migrations/emission_migrations.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/economy/pool_split.h"
#include "x/storage/keeper/migrations/migration_fixture.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {
namespace {

using testing::MigrationTest;
using Attrs = std::vector<chain::Attribute>;

// Adds raw access to single-byte keys and a pool setter on top of the shared migration fixture.
class EmissionMigrationTest : public MigrationTest {
 protected:
  // Returns void because ASSERT_TRUE needs that; a failure ends this helper but not the test that
  // called it.
  void setPools(const v1::RewardPools& pools) {
    auto r = k().SetRewardPools(ctx(), pools);
    ASSERT_TRUE(r) << r.error().text();
  }
  void put(uint8_t key, std::string_view value) { kv().set(Bytes{key}, asBytes(value)); }
  // nullopt means the key is absent, which keeps it apart from a key stored with empty text.
  std::optional<std::string> text(uint8_t key) {
    auto v = kv().get(Bytes{key});
    if (!v) return std::nullopt;
    return std::string(asChars(*v));
  }
};

// Two of three keys are not enough. "f" and "r" are no real addresses, which shows that only
// presence is tested.
TEST_F(EmissionMigrationTest, StateIntactNeedsAllThreeKeys) {
  put(kTokenomicsMarkerKey, "\x01");
  put(kFoundationAddressKey, "f");
  EXPECT_FALSE(EmissionStateIntact(keeper_, ctx()));
  put(kRetrievalAddressKey, "r");
  EXPECT_TRUE(EmissionStateIntact(keeper_, ctx()));
}

// The permanent fund is left out of the test, so 1000000 there changes nothing, and neither does a
// storage pool of "0". A single unit in the airdrop pool is enough.
TEST_F(EmissionMigrationTest, PoolsCountAsInstalledByTheFiveEmissionPoolsOnly) {
  EXPECT_FALSE(rewardPoolsInstalled(v1::RewardPools{}));
  EXPECT_FALSE(RewardPoolsInstalled(keeper_, ctx()).value());  // no record
  v1::RewardPools p;
  p.set_permanent_fund_remaining("1000000");
  p.set_storage_pool_remaining("0");
  EXPECT_FALSE(rewardPoolsInstalled(p));
  p.set_airdrop_pool_remaining("1");
  EXPECT_TRUE(rewardPoolsInstalled(p));
}

// Only the marker is missing here, so the two stored addresses must survive the "other" arguments.
TEST_F(EmissionMigrationTest, TokenomicsMarkerRestoresWhatIsMissingAndReportsTheFigures) {
  v1::RewardPools pools;
  pools.set_storage_pool_remaining("11");
  pools.set_validator_pool_remaining("33");
  setPools(pools);
  // Creates the supply of 500 that the event has to report; the pools of 11 and 33 are plain
  // records and don't add to it.
  ASSERT_TRUE(
      host_.bank().fundAccount(ctx(), testing::account(0x01), chain::Coins::of("akvl", 500)));
  put(kFoundationAddressKey, "found");
  put(kRetrievalAddressKey, "retr");
  ASSERT_TRUE(MigrateTokenomicsInitMarkerV1(keeper_, ctx(), "other", "other"));
  EXPECT_EQ(text(kTokenomicsMarkerKey), "\x01");
  EXPECT_EQ(text(kFoundationAddressKey), "found");
  EXPECT_EQ(text(kRetrievalAddressKey), "retr");
  auto events = eventsOf("korvel.storage.tokenomics_marker_restored");
  ASSERT_EQ(events.size(), 1u);
  // Compared as a whole list, so the order of the attributes and the "0" for each pool left unset
  // are checked too.
  EXPECT_EQ(events[0].attributes, (Attrs{{"marker_missing", "true"},
                                    {"foundation_missing", "false"},
                                    {"retrieval_missing", "false"},
                                    {"storage_pool_wei", "11"},
                                    {"retrieval_pool_wei", "0"},
                                    {"validator_pool_wei", "33"},
                                    {"foundation_pool_wei", "0"},
                                    {"airdrop_pool_wei", "0"},
                                    {"total_supply_wei", "500"},
                                    {"tokens_released_wei", "0"},
                                    {"funds_moved_wei", "0"}}));
  auto line = lines("tokenomics-marker-v1: restored emission keys");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(field(line[0], "marker_missing"), "true");
  EXPECT_EQ(field(line[0], "storage_pool_wei"), "11");

  // All three present: nothing more.
  ctx().events().take();
  // The events were taken just before, so an empty list proves that this second run returned
  // early.
  ASSERT_TRUE(MigrateTokenomicsInitMarkerV1(keeper_, ctx(), "x", "y"));
  EXPECT_TRUE(ctx().events().events().empty());
}

// An empty argument must leave its key for a later run, and that run must not need the other
// address again.
TEST_F(EmissionMigrationTest, TokenomicsMarkerLeavesAKeyMissingForAnEmptyArgument) {
  v1::RewardPools pools;
  pools.set_foundation_pool_remaining("1");
  setPools(pools);
  put(kTokenomicsMarkerKey, "\x01");
  ASSERT_TRUE(MigrateTokenomicsInitMarkerV1(keeper_, ctx(), " f ", ""));
  EXPECT_EQ(text(kFoundationAddressKey), " f ");  // stored exactly as passed
  EXPECT_FALSE(text(kRetrievalAddressKey));
  auto events = eventsOf("korvel.storage.tokenomics_marker_restored");
  ASSERT_EQ(events.size(), 1u);
  // The flag tells the state on entry, so it reads true although this run left the retrieval key
  // unwritten.
  EXPECT_EQ(*events[0].find("retrieval_missing"), "true");
  EXPECT_EQ(*events[0].find("marker_missing"), "false");
  // A later run with the address restores it and reports again.
  ASSERT_TRUE(MigrateTokenomicsInitMarkerV1(keeper_, ctx(), "", "r"));
  EXPECT_EQ(text(kRetrievalAddressKey), "r");
  // Two, because the event of the first run was not taken in between.
  EXPECT_EQ(eventsOf("korvel.storage.tokenomics_marker_restored").size(), 2u);
}

// Without pools the skip shows only in the log: no key is written and no event sent.
TEST_F(EmissionMigrationTest, TokenomicsMarkerSkipsWhilePoolsAreNotInstalled) {
  ASSERT_TRUE(MigrateTokenomicsInitMarkerV1(keeper_, ctx(), "f", "r"));
  EXPECT_FALSE(text(kTokenomicsMarkerKey));
  EXPECT_FALSE(text(kFoundationAddressKey));
  EXPECT_EQ(lines("tokenomics-marker-v1: skipped, pools not installed").size(), 1u);
  EXPECT_TRUE(ctx().events().events().empty());
  // 0xff sets the varint continuation bit with no byte after it, so the pools record can't be
  // decoded. Each caller puts its own prefix before that error.
  kv().set(singletonKey(kRewardPoolsKey), Bytes{0xff});
  auto r = MigrateTokenomicsInitMarkerV1(keeper_, ctx(), "f", "r");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("tokenomics-marker-v1: load pools: "));
  auto installed = RewardPoolsInstalled(keeper_, ctx());
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().text().starts_with("reward pools installed: "));
}

TEST_F(EmissionMigrationTest, FoundationRecipientActsOnceOnAStoredAddress) {
  // Nothing stored: no marker, so a later run can act.
  EXPECT_FALSE(MigrateFoundationRecipientV1(keeper_, ctx(), "new").value());
  // A marker here would have blocked the replacement of "old" further down.
  EXPECT_FALSE(marked(kFoundationMigrationKey));
  put(kFoundationAddressKey, "old");
  // Whitespace alone trims to nothing; the error must leave the old address in place and, as the
  // next call shows, no marker.
  auto empty = MigrateFoundationRecipientV1(keeper_, ctx(), " \t ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "foundation recipient: empty address");
  EXPECT_EQ(text(kFoundationAddressKey), "old");

  // Stored and reported in trimmed form, so "  new\n" becomes "new".
  EXPECT_TRUE(MigrateFoundationRecipientV1(keeper_, ctx(), "  new\n").value());
  EXPECT_EQ(text(kFoundationAddressKey), "new");
  EXPECT_TRUE(marked(kFoundationMigrationKey));
  auto events = eventsOf("korvel.storage.foundation_recipient_migrated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes, (Attrs{{"previous", "old"}, {"address", "new"}}));
  // The marker set by the call before turns this one into a no-op, whatever address is passed.
  EXPECT_FALSE(MigrateFoundationRecipientV1(keeper_, ctx(), "later").value());
  EXPECT_EQ(text(kFoundationAddressKey), "new");
}

// False means that the text did not differ, not that the migration did nothing.
TEST_F(EmissionMigrationTest, FoundationRecipientWithTheSameTextStillMarksAndReports) {
  put(kFoundationAddressKey, "same");
  EXPECT_FALSE(MigrateFoundationRecipientV1(keeper_, ctx(), "same").value());
  EXPECT_TRUE(marked(kFoundationMigrationKey));
  EXPECT_EQ(eventsOf("korvel.storage.foundation_recipient_migrated").size(), 1u);
}

TEST_F(EmissionMigrationTest, EmissionEconomyFillsTheDecayAndBuildsTheYearState) {
  v1::RewardPools pools;
  pools.set_storage_pool_remaining("4000");
  setPools(pools);
  v1::Params p;
  // An unrelated field, set so that the test notices if rewriting the record loses other values.
  p.set_cancellation_fee_bps(7);
  storeParams(p);
  EXPECT_TRUE(MigrateEmissionEconomyV1(keeper_, ctx()).value());
  v1::Params got = storedParams();
  EXPECT_EQ(got.emission_decay_interval_seconds(), 31536000);
  EXPECT_EQ(got.emission_decay_horizon_years(), 20u);
  EXPECT_TRUE(got.emission_decay_enabled());
  EXPECT_EQ(got.cancellation_fee_bps(), 7u);
  EXPECT_TRUE(got.miner_drain_fee_per_gib().empty());  // not normalised
  EXPECT_TRUE(kv().has(Bytes{kEmissionYearStateKey}));
  // Repeatable: the second run writes nothing.
  const Bytes before = rawParams();
  // False because the interval and horizon are no longer zero and the year state now exists; the
  // log line still appears, hence two of them below.
  EXPECT_FALSE(MigrateEmissionEconomyV1(keeper_, ctx()).value());
  EXPECT_EQ(rawParams(), before);
  auto armed = lines("emission-economy-v1: decay armed");
  ASSERT_EQ(armed.size(), 2u);
  EXPECT_EQ(field(armed[0], "changed"), "true");
  EXPECT_EQ(field(armed[1], "changed"), "false");
}

TEST_F(EmissionMigrationTest, EmissionEconomyKeepsADisabledDecayOnceAYearStateExists) {
  // An empty value is enough, as the migration asks only whether the key exists.
  kv().set(Bytes{kEmissionYearStateKey}, Bytes{});
  storeParams(v1::Params{});
  // True comes from filling the interval and horizon; the disabled flag is left alone.
  EXPECT_TRUE(MigrateEmissionEconomyV1(keeper_, ctx()).value());
  EXPECT_FALSE(storedParams().emission_decay_enabled());
  EXPECT_EQ(storedParams().emission_decay_horizon_years(), 20u);
}

// The return comes before the year state and the log line, so neither may appear.
TEST_F(EmissionMigrationTest, EmissionEconomyWithoutParamsDoesNothing) {
  EXPECT_FALSE(MigrateEmissionEconomyV1(keeper_, ctx()).value());
  EXPECT_FALSE(kv().has(Bytes{kEmissionYearStateKey}));
  EXPECT_EQ(linesTagged("emission-economy-v1"), 0u);
}

}  // namespace
}  // namespace korvel::storage
