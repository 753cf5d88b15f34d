/*
 * Checks the parameter fills by storing a record, running one migration and comparing the record,
 * marker, events and log lines. The cancellation fee is driven by a table of stored, voluntary and
 * target values; the fills are tried on unset, partly set and complete records. Further tests
 * cover what the migrations share: a missing record, one that can't be decoded, and fields this
 * build doesn't know. Comparing raw bytes before and after shows where nothing was rewritten.
 */
#include "x/storage/keeper/migrations/param_fill_migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/migrations/migration_fixture.h"

namespace korvel::storage {
namespace {

using ::testing::StartsWith;
using testing::MigrationTest;

class ParamFillMigrationTest : public MigrationTest {};

// Rows with 100 stored try targets above, below and beyond the voluntary fee; rows with 500 and
// 1000 stored must keep their fee.
TEST_F(ParamFillMigrationTest, CancellationFeeMovesOnlyTheOldValueAndOnlyWithinTheVoluntaryFee) {
  // One row: what is stored, the target asked for, and what must be left afterwards.
  struct Case {
    uint32_t stored, voluntary, target;
    std::string error;          // empty: success
    uint32_t after;             // stored cancellation_fee_bps afterwards
    bool marker, event;
    std::string skipLine;       // the skip line's cancellation_fee_bps, empty when none
  } cases[] = {
      {100, 1000, 1000, "", 1000, true, true, ""},
      {100, 1000, 50, "", 50, true, true, ""},
      {100, 1000, 1001, "cancellation-fee-v1: target 1001 exceeds voluntary_cancellation_fee_bps 1000",
       100, false, false, ""},
      {100, 0, 1, "cancellation-fee-v1: target 1 exceeds voluntary_cancellation_fee_bps 0", 100,
       false, false, ""},
      {500, 1000, 1000, "", 500, true, false, "500"},
      {1000, 1000, 1000, "", 1000, true, false, ""},
  };
  for (const auto& c : cases) {
    // The marker, logs and events outlast an iteration, so each row clears them; a marker left by
    // the first row would turn the later ones into no-ops.
    kv().remove(Bytes{kCancellationFeeMigrationKey});
    host_.logs().clear();
    ctx().events().take();
    v1::Params p;
    p.set_cancellation_fee_bps(c.stored);
    p.set_voluntary_cancellation_fee_bps(c.voluntary);
    // An unrelated field that has to come through every row unchanged, whether or not the record
    // is rewritten.
    p.set_miner_drain_fee_per_gib("7");
    storeParams(p);
    auto r = MigrateCancellationFeeV1(keeper_, ctx(), c.target);
    const std::string what = std::to_string(c.stored) + "→" + std::to_string(c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(storedParams().cancellation_fee_bps(), c.after) << what;
    EXPECT_EQ(storedParams().miner_drain_fee_per_gib(), "7") << what;
    // A refused target leaves no marker, while a fee that was already governed does.
    EXPECT_EQ(marked(kCancellationFeeMigrationKey), c.marker) << what;
    auto events = eventsOf("korvel.storage.cancellation_fee_v1");
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << what;
    if (c.event) {
      EXPECT_EQ(events[0].attrs, (std::vector<std::pair<std::string, std::string>>{
                                     {"from_bps", "100"}, {"to_bps", std::to_string(c.target)}}));
      auto raised = lines("cancellation-fee-v1: cancellation_fee_bps raised");
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(field(raised[0], "from"), "100");
      EXPECT_EQ(field(raised[0], "to"), std::to_string(c.target));
    }
    auto skipped = lines("cancellation-fee-v1: skipped, value already governed");
    // Stored 1000 with target 1000 is skipped without a line, as the fee already is what was asked
    // for; stored 500 gets one.
    ASSERT_EQ(skipped.size(), c.skipLine.empty() ? 0u : 1u) << what;
    if (!c.skipLine.empty()) EXPECT_EQ(field(skipped[0], "cancellation_fee_bps"), c.skipLine);
  }
}

// The record is put back to 100 after the first run, and 300 lies within the voluntary fee, so
// only the marker can stop the second run.
TEST_F(ParamFillMigrationTest, CancellationFeeOnceMarkedLooksNoFurther) {
  v1::Params p;
  p.set_cancellation_fee_bps(100);
  p.set_voluntary_cancellation_fee_bps(1000);
  storeParams(p);
  ASSERT_TRUE(MigrateCancellationFeeV1(keeper_, ctx(), 200));
  storeParams(p);
  ASSERT_TRUE(MigrateCancellationFeeV1(keeper_, ctx(), 300));
  EXPECT_EQ(storedParams().cancellation_fee_bps(), 100u);
}

// Only the cancellation fee treats this as a failure; the three fills return false.
TEST_F(ParamFillMigrationTest, WithoutAParametersRecord) {
  auto fee = MigrateCancellationFeeV1(keeper_, ctx(), 100);
  ASSERT_FALSE(fee);
  EXPECT_EQ(fee.error().text(), "cancellation-fee-v1: params key missing");
  EXPECT_EQ(MigrateMinerDrainParamsV1(keeper_, ctx()).value(), false);
  EXPECT_EQ(MigrateMinerDeliveryHealthV1(keeper_, ctx()).value(), false);
  EXPECT_EQ(MigrateRetrievalProbeScaleV1(keeper_, ctx()).value(), false);
  // None of the calls may create a record, or leave a marker that would block a run after the
  // record appears.
  EXPECT_FALSE(kv().has(Bytes{kParamsKey}));
  EXPECT_FALSE(marked(kCancellationFeeMigrationKey));
  EXPECT_FALSE(marked(kDeliveryHealthMigrationKey));
}

TEST_F(ParamFillMigrationTest, UndecodableRecordsFailAndWriteNothing) {
  // Both bytes have the varint continuation bit set and nothing follows, so no field tag can be
  // read.
  const Bytes bad{0xff, 0xff};
  kv().set(Bytes{kParamsKey}, bad);
  EXPECT_THAT(MigrateCancellationFeeV1(keeper_, ctx(), 100).error().text(),
              StartsWith("cancellation-fee-v1: decode params: "));
  EXPECT_THAT(MigrateMinerDrainParamsV1(keeper_, ctx()).error().text(),
              StartsWith("miner-drain-v1: decode params: "));
  auto health = MigrateMinerDeliveryHealthV1(keeper_, ctx());
  ASSERT_FALSE(health);
  // This migration passes the read error on without a prefix, unlike the two checked above.
  EXPECT_THAT(health.error().text(), ::testing::Not(StartsWith("miner-delivery-health-v1")));
  EXPECT_FALSE(MigrateRetrievalProbeScaleV1(keeper_, ctx()));
  EXPECT_EQ(rawParams(), bad);
  EXPECT_FALSE(marked(kDeliveryHealthMigrationKey));
  EXPECT_FALSE(marked(kCancellationFeeMigrationKey));
}

// Goes through three records: one with no drain values, one partly set and one complete.
TEST_F(ParamFillMigrationTest, DrainFillsAbsentAmountsAndZeroCountsOnly) {
  v1::Params p;
  p.set_cancellation_fee_bps(42);
  storeParams(p);
  ASSERT_TRUE(MigrateMinerDrainParamsV1(keeper_, ctx()).value());
  v1::Params got = storedParams();
  EXPECT_EQ(got.miner_drain_fee_per_gib(), "200000000000000000");
  EXPECT_EQ(got.miner_drain_min_task_fee(), "50000000000000000");
  EXPECT_EQ(got.miner_drain_tasks_per_round(), 64u);
  EXPECT_EQ(got.miner_drain_tasks_in_flight(), 256u);
  // Set before the run and not a drain parameter, so it must come back as stored.
  EXPECT_EQ(got.cancellation_fee_bps(), 42u);
  auto filled = lines("miner-drain-v1: drain params filled");
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(field(filled[0], "miner_drain_tasks_in_flight"), "256");

  // A stored zero amount is a value.
  p.set_miner_drain_fee_per_gib("0");
  p.set_miner_drain_min_task_fee("5");
  p.set_miner_drain_tasks_per_round(1);
  // A count of 0 is refilled to 256, while the amount "0" stored above is kept because it has
  // text.
  p.set_miner_drain_tasks_in_flight(0);
  storeParams(p);
  ASSERT_TRUE(MigrateMinerDrainParamsV1(keeper_, ctx()).value());
  EXPECT_EQ(storedParams().miner_drain_fee_per_gib(), "0");
  EXPECT_EQ(storedParams().miner_drain_min_task_fee(), "5");
  EXPECT_EQ(storedParams().miner_drain_tasks_in_flight(), 256u);

  // All set: nothing written, no line.
  const Bytes before = rawParams();
  // The earlier runs logged their fills, so the log is emptied before expecting no line at all.
  host_.logs().clear();
  EXPECT_FALSE(MigrateMinerDrainParamsV1(keeper_, ctx()).value());
  EXPECT_EQ(rawParams(), before);
  EXPECT_EQ(linesTagged("miner-drain-v1"), 0u);
}

// Covers a first run, a run after the marker, and a run on a complete record without one.
TEST_F(ParamFillMigrationTest, DeliveryHealthFillsZerosOnceAndMarksEvenWithoutChange) {
  v1::Params p;
  p.set_delivery_failure_threshold(5);
  storeParams(p);
  ASSERT_TRUE(MigrateMinerDeliveryHealthV1(keeper_, ctx()).value());
  // Already set, so the fill of 3 must not replace it; the other two fields were 0 and get 1200
  // and 128.
  EXPECT_EQ(storedParams().delivery_failure_threshold(), 5u);
  EXPECT_EQ(storedParams().delivery_failure_suspend_seconds(), 1200);
  EXPECT_EQ(storedParams().delivery_report_max_per_window(), 128u);
  EXPECT_TRUE(marked(kDeliveryHealthMigrationKey));
  EXPECT_EQ(field(lines("miner-delivery-health-v1: params armed").at(0), "changed"), "true");

  // Marked: later zeros stay, with the already-applied line.
  storeParams(v1::Params{});
  EXPECT_FALSE(MigrateMinerDeliveryHealthV1(keeper_, ctx()).value());
  // With the marker in place the empty record stored above keeps its zeros.
  EXPECT_EQ(storedParams().delivery_failure_threshold(), 0u);
  EXPECT_EQ(lines("miner-delivery-health-v1: already applied, skipping fill-zeros").size(), 1u);

  // All three set on an unmarked chain: record untouched, marker written, changed false.
  kv().remove(Bytes{kDeliveryHealthMigrationKey});
  p.set_delivery_failure_suspend_seconds(9);
  p.set_delivery_report_max_per_window(9);
  storeParams(p);
  const Bytes before = rawParams();
  EXPECT_FALSE(MigrateMinerDeliveryHealthV1(keeper_, ctx()).value());
  EXPECT_EQ(rawParams(), before);
  EXPECT_TRUE(marked(kDeliveryHealthMigrationKey));
}

// The budget goes from 0 to 150 and the stored 20 is kept. The second run finds nothing to fill
// and returns false, but still logs.
TEST_F(ParamFillMigrationTest, ProbeScaleFillsZerosAndLogsEveryRun) {
  v1::Params p;
  p.set_retrieval_min_samples_for_penalty(20);
  storeParams(p);
  ASSERT_TRUE(MigrateRetrievalProbeScaleV1(keeper_, ctx()).value());
  EXPECT_EQ(storedParams().retrieval_probe_budget_per_block(), 150u);
  EXPECT_EQ(storedParams().retrieval_min_samples_for_penalty(), 20u);
  EXPECT_FALSE(MigrateRetrievalProbeScaleV1(keeper_, ctx()).value());
  auto armed = lines("retrieval-probe-scale-v1: params armed");
  ASSERT_EQ(armed.size(), 2u);
  EXPECT_EQ(field(armed[0], "changed"), "true");
  EXPECT_EQ(field(armed[1], "changed"), "false");
  EXPECT_EQ(field(armed[1], "module"), "x/storage");
}

// The migration has to change something here, or the record would not be rewritten and the test
// would prove nothing; the unset probe budget sees to that.
TEST_F(ParamFillMigrationTest, UnknownFieldsOfTheStoredRecordSurvive) {
  v1::Params p;
  p.set_retrieval_min_samples_for_penalty(20);
  Bytes raw = chain::marshal(p);
  // Field 999, varint 7: a field this build does not know.
  raw.insert(raw.end(), {0xb8, 0x3e, 0x07});
  kv().set(Bytes{kParamsKey}, raw);
  ASSERT_TRUE(MigrateRetrievalProbeScaleV1(keeper_, ctx()).value());
  const Bytes after = rawParams();
  ASSERT_GE(after.size(), 3u);
  // Protobuf writes unknown fields after the known ones, so the three bytes are expected at the
  // very end.
  EXPECT_EQ(Bytes(after.end() - 3, after.end()), (Bytes{0xb8, 0x3e, 0x07}));
}

}  // namespace
}  // namespace korvel::storage
