/*
 * Tests the solvency report and the audit built on it by writing records and coins separately, so
 * that books and balance disagree by a known amount. The results are read from the report, the
 * events, the logs and the stored baseline. The drift tests run a first audit to fix the baseline,
 * then use openAt to move to a new block before they change anything, which also gives the later
 * audit a fresh list of events to count.
 */
#include "x/storage/keeper/payments/solvency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/address.h"
#include "chain/coins.h"
#include "util/endian.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/economy/vesting_liability.h"
#include "x/storage/keeper/payments/payments_fixture.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace solvency_test {

using testing::bech;
constexpr int64_t kT = testing::kGenesisTime;

class SolvencyTest : public testing::PaymentsTest {
 protected:
  // Falls back to an empty report after flagging the failure, so the calling test can go on
  // without touching an error value.
  SolvencyReport report() {
    auto r = BuildSolvencyReport(k(), ctx());
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(SolvencyReport{});
  }
  math::Int component(const SolvencyReport& r, std::string_view name) {
    for (const auto& c : r.Components) {
      if (c.name == name) return c.amount;
    }
    ADD_FAILURE() << "no component " << name;
    return {};
  }
  // Puts in place the two things the escrow walk needs, the intent and its key in the deadline
  // index; an intent without a key would not be found.
  void openIntent(const std::string& id, std::string_view status, int64_t locked,
                  int64_t reserve, const std::string& session) {
    v1::Intent i = testing::paidIntent(id, bech(0x70));
    i.set_status(std::string(status));
    i.set_locked_fee(std::to_string(locked));
    i.set_service_reserve(std::to_string(reserve));
    i.set_session_id(session);
    i.set_deadline_unix(kT + 100);
    putIntent(i);
    // Whatever the intent's own indexing did, the audit goes by the index key alone.
    kv().set(uploadDeadlineKey(kT + 100, id), Bytes{});
  }
  // Writes the record straight under its key, which lets a test store odd cases such as a gas
  // account that is no address.
  void session(const std::string& id, std::string_view status, int64_t feeRemaining,
               const std::string& gasAccount) {
    v1::UploadSession s;
    s.set_session_id(id);
    s.set_user(bech(0x70));
    s.set_status(std::string(status));
    s.set_fee_remaining(std::to_string(feeRemaining));
    s.set_gas_account(gasAccount);
    kv().set(UploadSessionKey(id), encodeRecord(s));
  }
  // Gives coins to an account other than the module's, to stand behind a session's gas.
  void fund(uint8_t fill, int64_t wei) {
    ASSERT_TRUE(host_.fund(testing::account(fill), chain::Coins::of(std::string(testing::kDenom),
                                                                      math::Int(wei))));
  }
  // Commits the block and opens one at that height.
  void openAt(int64_t height) {
    // The open block has to be closed before the host begins another one. Block time moves along
    // with the height.
    close();
    auto r = host_.beginBlock({.height = height, .timeUnix = kT + height});
    ASSERT_TRUE(r) << r.error().text();
  }
  Result<void> audit() { return CheckSolvency(k(), ctx()); }
  // Keeps the order of emission, so a test can check which event came first.
  std::vector<std::string> solvencyEventTypes() {
    std::vector<std::string> out;
    for (const auto& e : storageEvents()) {
      if (e.type.starts_with("korvel.storage.solvency_")) out.push_back(e.type);
    }
    return out;
  }
};

TEST_F(SolvencyTest, EveryComponentFromItsRecordsAndTheDeltaOverBothHoldings) {
  // The pools get the numbers 1 to 10 except 9, which goes to the mining budget below, so two
  // components that were swapped would show up in the comparison.
  v1::RewardPools p;
  p.set_storage_pool_remaining("1");
  p.set_retrieval_pool_remaining("2");
  p.set_validator_pool_remaining("3");
  p.set_foundation_pool_remaining("4");
  p.set_airdrop_pool_remaining("5");
  p.set_permanent_fund_remaining("6");
  p.set_storage_fee_pool("7");
  p.set_slashed_compensation("8");
  p.set_pending_miner_release("10");
  p.set_permanent_fund_injected("1000");  // not a liability
  setPools(p);
  ASSERT_TRUE(SetEpochMiningBudget(k(), ctx(), "epoch_1", Amount(9)));

  openIntent("intent_a", kIntentPending, 100, 7, "");        // no session: reserve not owed
  openIntent("intent_b", kIntentCommitting, 200, 20, "s-1");  // under a session: both
  kv().set(uploadDeadlineKey(kT + 500, "intent_b"), Bytes{});  // a second key counts once
  openIntent("intent_c", kIntentFinalized, 400, 40, "s-1");    // finalized: nothing
  // An index key whose intent does not exist adds nothing and does not stop the walk.
  kv().set(uploadDeadlineKey(kT + 100, "intent_gone"), Bytes{});
  kv().set(Bytes{kUploadDeadlinePrefix, 0, 0, 0, 0, 0, 0, 0, 1, 'x'}, Bytes{});  // no 0x00

  const std::string gas = chain::accAddressToBech32(testing::account(0x61));
  fund(0x61, 50);
  session("session_1", kSessionActive, 30, gas);
  session("session_2", kSessionExpired, 3, "");
  session("session_3", kSessionClosed, 1000, bech(0x62));
  fund(0x62, 70);  // a closed session's gas account counts on neither side
  // The fee of 5 still counts as owed, while the unreadable gas account adds no balance to either
  // side.
  session("session_4", kSessionActive, 5, "not-an-address");
  // These bytes do not decode as a session; the walk passes over them and the report still
  // succeeds.
  kv().set(UploadSessionKey("session_5"), Bytes{0xff, 0xff});

  v1::Miner a = testing::activeMiner(bech(0x11));
  a.set_stake("1000");
  a.mutable_drain()->set_escrow("300");
  putMiner(a);
  v1::Miner b = testing::activeMiner(bech(0x12));
  b.set_stake("2000");
  putMiner(b);

  v1::MiningRewardBucket bucket;
  // 90 in total less 30 released leaves 60 for unclaimed_vesting.
  bucket.set_day(19700);
  bucket.set_total("90");
  bucket.set_released("30");
  kv().set(MiningRewardBucketKey(bech(0x11), 19700), encodeRecord(bucket));
  fundStorage(5000);

  const SolvencyReport r = report();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : r.Components) got.emplace_back(c.name, c.amount.toString());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"storage_pool", "1"},
                     {"retrieval_pool", "2"},
                     {"validator_pool", "3"},
                     {"foundation_pool", "4"},
                     {"airdrop_pool", "5"},
                     {"permanent_fund", "6"},
                     {"storage_fee_pool", "7"},
                     {"slashed_compensation", "8"},
                     {"epoch_mining_budget", "9"},
                     {"pending_miner_release", "10"},
                     {"open_intent_escrow", "320"},
                     {"upload_session", "88"},  // 30 + 50 gas, 3, 5
                     {"miner_stakes", "3000"},
                     {"miner_drain_escrow", "300"},
                     {"unclaimed_vesting", "60"},
                 }));
  // The pools and the budget make 1 + 2 + ... + 10 = 55, and 55 + 320 + 88 + 3000 + 300 + 60 =
  // 3823.
  EXPECT_EQ(r.Liabilities, 3823);
  EXPECT_EQ(r.ModuleBalance, 5000);
  EXPECT_EQ(r.ExternalAssets, 50);
  EXPECT_EQ(r.Delta, 5000 + 50 - 3823);
  // No audit has run yet, so there is no baseline and the report cannot be balanced, whatever the
  // delta is.
  EXPECT_EQ(r.BaselineHeight, 0);
  EXPECT_FALSE(r.Balanced);
  // The counter was built on this (writable) block context.
  EXPECT_EQ(GetVestingLiability(k(), ctx()), 60);
}

TEST_F(SolvencyTest, EmptyBooksStillListFifteenComponents) {
  const SolvencyReport r = report();
  // Components of zero are listed too, so the number and order of entries do not depend on what
  // the store holds.
  ASSERT_EQ(r.Components.size(), 15u);
  EXPECT_EQ(r.Components.front().name, "storage_pool");
  EXPECT_EQ(r.Components.back().name, "unclaimed_vesting");
  for (const auto& c : r.Components) EXPECT_TRUE(c.amount.isZero()) << c.name;
  EXPECT_TRUE(r.Delta.isZero());
}

TEST_F(SolvencyTest, FirstAuditTakesEvenANegativeBaselineThenStaysQuietWhileBalanced) {
  // 40 owed and no coins give a delta of 0 - 40 = -40. The first audit accepts it as it stands: a
  // shortfall at the start is no mismatch.
  v1::RewardPools p;
  p.set_storage_pool_remaining("40");
  setPools(p);
  ASSERT_TRUE(audit());
  auto set = events("korvel.storage.solvency_baseline_set");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].attributes, (std::vector<chain::Attribute>{
                                   {"delta_wei", "-40"}, {"height", std::to_string(ctx().height())}}));
  auto baseline = GetSolvencyBaseline(k(), ctx());
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->delta, -40);
  EXPECT_EQ(baseline->setAtHeight, ctx().height());
  EXPECT_EQ(baseline->setAtUnix, ctx().blockTimeUnix());
  EXPECT_EQ(solvencyLedgerVersion(k(), ctx()), 7u);
  EXPECT_TRUE(events("korvel.storage.solvency_mismatch").empty());

  openAt(1000);
  // Comparing the dumps shows that a balanced audit writes nothing, not even a newer height on the
  // baseline.
  const auto before = dump();
  ASSERT_TRUE(audit());
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(solvencyEventTypes().empty());
  EXPECT_TRUE(report().Balanced);
}

TEST_F(SolvencyTest, ADriftIsReportedAtEveryAuditAndHaltsOnlyWhenAsked) {
  // Fixes a baseline of 0 on empty books, so the one coin added in the next block is the whole
  // drift.
  ASSERT_TRUE(audit());
  openAt(1000);
  fundStorage(1);
  ASSERT_TRUE(audit());
  auto e = events("korvel.storage.solvency_mismatch");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].attributes, (std::vector<chain::Attribute>{{"module_balance_wei", "1"},
                                                            {"external_assets_wei", "0"},
                                                            {"liabilities_wei", "0"},
                                                            {"delta_wei", "1"},
                                                            {"baseline_wei", "0"},
                                                            {"drift_wei", "1"}}));
  auto line = logs("storage module solvency mismatch");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].level, chain::LogLevel::Error);
  EXPECT_EQ(line[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                {"module", "x/storage"},
                                {"module_balance", "1"},
                                {"external_assets", "0"},
                                {"liabilities", "0"},
                                {"delta", "1"},
                                {"baseline", "0"},
                                {"drift", "1"},
                                {"baseline_height", "1"}}));
  // The baseline is left alone, so the next audit reports it again.
  EXPECT_EQ(GetSolvencyBaseline(k(), ctx())->delta, 0);

  openAt(1500);
  // The same drift that was merely reported at height 1000 now has to come back as an error.
  setParamsWith([](v1::Params& p) { p.set_solvency_halt_on_mismatch(true); });
  v1::RewardPools p;
  // 4 booked and 4 funded cancel out, so the drift is still the 1 from before: (1 + 4) - 4 = 1
  // against a baseline of 0.
  p.set_storage_fee_pool("4");
  setPools(p);
  fundStorage(4);
  auto r = audit();
  ASSERT_FALSE(r);
  EXPECT_EQ(chain::resultCodeOf(r.error()).code, 1119u);
  EXPECT_EQ(chain::resultCodeOf(r.error()).codespace, "storage");
  EXPECT_EQ(r.error().text(), "balance 5, liabilities 4, drift 1: storage module solvency mismatch");
  // The event is emitted ahead of the error, so an audit that halts has reported the drift as
  // well.
  EXPECT_EQ(events("korvel.storage.solvency_mismatch").size(), 1u);
}

TEST_F(SolvencyTest, LiabilitiesWithoutTheCoinsAreANegativeDrift) {
  ASSERT_TRUE(audit());
  openAt(1000);
  // 7 booked without any coins give a delta of 0 - 7 = -7, and against the baseline of 0 the drift
  // is the same.
  v1::RewardPools p;
  p.set_storage_fee_pool("7");
  setPools(p);
  ASSERT_TRUE(audit());
  auto e = events("korvel.storage.solvency_mismatch");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(attr(e[0], "delta_wei"), "-7");
  EXPECT_EQ(attr(e[0], "drift_wei"), "-7");
  auto line = logs("storage module solvency mismatch");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(field(line[0], "drift"), "-7");
}

TEST_F(SolvencyTest, ABaselineOfOtherLedgerRulesIsRetaken) {
  struct Case {
    const char* name;
    std::optional<Bytes> stored;
    std::string from;
  };
  // None of these versions reads as 7. The single byte 7 is not the eight bytes expected, so it
  // reads as 0, just like a missing value.
  const Case cases[] = {
      {"version 6", Bytes{0, 0, 0, 0, 0, 0, 0, 6}, "6"},
      {"none", std::nullopt, "0"},
      {"seven in a short value", Bytes{7}, "0"},
  };
  for (const auto& c : cases) {
    // A baseline of 3 from an earlier rule set; the books now give 1.
    v1::SolvencyBaseline old;
    old.set_delta("3");
    old.set_set_at_height(500);
    kv().set(singletonKey(kSolvencyBaselineKey), encodeRecord(old));
    if (c.stored) {
      kv().set(singletonKey(kSolvencyLedgerVersionKey), *c.stored);
    } else {
      kv().remove(singletonKey(kSolvencyLedgerVersionKey));
    }
    // Funds the account in the first round; the coin stays there for the later ones, so the delta
    // is 1 in every case.
    if (balance(host_.accounts().GetModuleAddress("storage")).isZero()) fundStorage(1);
    // Drops the events of the round before, which would otherwise be counted again.
    clearEvents();
    ASSERT_TRUE(audit()) << c.name;
    auto types = solvencyEventTypes();
    // The baseline is stored before the reset is announced. No mismatch is among the events,
    // although the delta of 1 differs from the stored 3.
    EXPECT_EQ(types, (std::vector<std::string>{"korvel.storage.solvency_baseline_set",
                                               "korvel.storage.solvency_baseline_reset"}))
        << c.name;
    auto reset = events("korvel.storage.solvency_baseline_reset");
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].attributes, (std::vector<chain::Attribute>{{"reason", "ledger_version"},
                                                                  {"from_version", c.from},
                                                                  {"to_version", "7"},
                                                                  {"delta_wei", "1"}}))
        << c.name;
    EXPECT_EQ(GetSolvencyBaseline(k(), ctx())->delta, 1) << c.name;
    EXPECT_EQ(solvencyLedgerVersion(k(), ctx()), 7u) << c.name;
  }
}

TEST_F(SolvencyTest, AnUndecodableBaselineIsNone) {
  // A lone 0xff byte does not decode as a record. The report then shows no baseline, and the audit
  // stores a new one in its place instead of failing or reporting a drift.
  kv().set(singletonKey(kSolvencyBaselineKey), Bytes{0xff});
  EXPECT_FALSE(GetSolvencyBaseline(k(), ctx()));
  EXPECT_EQ(report().BaselineHeight, 0);
  ASSERT_TRUE(audit());
  EXPECT_EQ(events("korvel.storage.solvency_baseline_set").size(), 1u);
}

TEST_F(SolvencyTest, TheAuditRunsOnlyAtMultiplesOfFiveHundred) {
  // 499 and 501 lie right beside a multiple of 500, so a check that was off by one block would be
  // caught.
  for (int64_t h : {499, 500, 501, 1000}) {
    openAt(h);
    ASSERT_TRUE(CheckSolvencyIfDue(k(), ctx()));
    EXPECT_EQ(events("korvel.storage.solvency_baseline_set").size(), h % 500 == 0 ? 1u : 0u)
        << h;
    // Without a baseline the next due audit has to take one again, which makes the event a sign
    // that the audit ran. Were it kept, the balanced audit at 1000 would emit nothing and look the
    // same as a skipped one.
    kv().remove(singletonKey(kSolvencyBaselineKey));
  }
}

}  // namespace
}  // namespace korvel::storage
