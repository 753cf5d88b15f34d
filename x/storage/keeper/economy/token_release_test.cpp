/*
 * Runs the per-block release against a test host with genesis pools installed. The fixture's
 * install books the pools, proposeBy opens a block with a known proposer, and release runs one
 * step; the tests then compare balances, events, the stored pools and the released counter.
 * Expected amounts are built from three year-0 ceilings with the same floor divisions as the code,
 * so they must match to the wei. The failure tests damage single store entries after install and
 * check that the other pools are not disturbed.
 */
#include "x/storage/keeper/economy/token_release.h"

#include <string>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/staking.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/keeper/economy/emission_decay.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/economy/tokenomics.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {
namespace {

using testing::account;
using testing::bech;

// The per-block amounts of full genesis pools in year 0 with the defaults.
const math::Int kFoundation = *math::Int::fromString("19818619989852866565");
const math::Int kValidatorCeiling = *math::Int::fromString("29727929984779299847");
// Each ceiling is floored on its own, so they are not exact multiples of one another: six times
// kFoundation ends in 390, while this value ends in 391.
const math::Int kStorageCeiling = *math::Int::fromString("118911719939117199391");

class ReleaseTest : public testing::EconomyTest {
 protected:
  // Genesis tokenomics with both recipients and the ramp off, so the ceilings apply in full.
  void install(bool rampOff = true) {
    if (rampOff) setParamsWith([](v1::Params& p) { p.set_emission_ramp_enabled(false); });
    auto r = InitTokenomics(k(), ctx(), bech(0x11), bech(0x12));
    ASSERT_TRUE(r) << r.error().text();
    // Drops the events of the installation, so that the tests count only what the release emits.
    clearEvents();
  }
  // The ASSERT macros return from the helper only, not from the test that called it, so a test
  // goes on after a failure here.
  void release() {
    auto r = ReleasePerBlock(k(), ctx());
    ASSERT_TRUE(r) << r.error().text();
  }
  std::vector<std::pair<std::string, std::string>> releases() {
    std::vector<std::pair<std::string, std::string>> out;
    // Keeps the order of emission, which lets a test compare the sequence of payouts as well as
    // their amounts.
    for (const auto& e : events("korvel.storage.release")) {
      out.emplace_back(attr(e, "pool"), attr(e, "amount_wei"));
    }
    return out;
  }
  // A bonded validator whose operator account is 0x55, proposing the open block.
  void proposeBy(uint8_t fill) {
    chain::Validator v;
    v.operatorAddress = account(fill);
    // Must equal the proposer bytes given to advanceTo below, since the release finds the
    // validator by its consensus address. The validator is stored before the block opens, so the
    // lookup already succeeds in the new block.
    v.consensusAddress = Bytes(20, 0xc0);
    v.status = chain::BondStatus::Bonded;
    ASSERT_TRUE(host_.staking().setValidator(ctx(), v));
    advanceTo(ctx().blockTimeUnix() + 5, Bytes(20, 0xc0));
  }
  void advanceTo(int64_t time, Bytes proposer) {
    // The open block has to be closed before the host can begin the next one with another time and
    // proposer.
    close();
    auto r = host_.beginBlock({.timeUnix = time, .proposer = std::move(proposer)});
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(ReleaseTest, WithoutTheMarkerNothingIsReadOrWritten) {
  kv().set(singletonKey(kRewardPoolsKey), Bytes{0xff});  // would fail to decode
  const auto before = dump();
  // Succeeds although the pools entry is a broken record, which shows that the marker is checked
  // before the pools are loaded.
  release();
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(storageEvents().empty());
}

TEST_F(ReleaseTest, TheFirstBlockPaysEveryPoolUpToItsCeilingInOrder) {
  install();
  proposeBy(0x55);
  release();
  // The defaults are 200 bps for the injection and 3000 bps for the proposer. Flooring in the same
  // order as the code matters, because net is what remains after the floored injection.
  const math::Int injection = kValidatorCeiling * 200 / 10000;
  const math::Int net = kValidatorCeiling - injection;
  const math::Int proposer = net * 3000 / 10000;
  const math::Int storageInjection = kStorageCeiling * 200 / 10000;
  // Retrieval is expected to equal kFoundation because both pools have the same weight and the
  // ramp is off. The two permanent_fund entries come from the validator and the storage step.
  EXPECT_EQ(releases(), (std::vector<std::pair<std::string, std::string>>{
                            {"foundation", kFoundation.toString()},
                            {"retrieval", kFoundation.toString()},
                            {"validator_proposer", proposer.toString()},
                            {"validator", (net - proposer).toString()},
                            {"permanent_fund", injection.toString()},
                            {"permanent_fund", storageInjection.toString()},
                        }));
  auto e = events("korvel.storage.release");
  EXPECT_EQ(attr(e[0], "recipient"), bech(0x11));
  EXPECT_EQ(attr(e[2], "recipient"), bech(0x55));
  EXPECT_EQ(attr(e[3], "recipient"),
            chain::accAddressToBech32(host_.accounts().GetModuleAddress("fee_collector")));
  EXPECT_EQ(attr(e[4], "recipient"), "permanent_fund");
  EXPECT_EQ(balance(account(0x11)), kFoundation);
  EXPECT_EQ(balance(account(0x55)), proposer);
  EXPECT_EQ(moduleBalance("fee_collector"), net - proposer);

  const EpochMiningBudget budget = GetEpochMiningBudget(k(), ctx());
  EXPECT_EQ(budget.epochId, "epoch_1");
  EXPECT_EQ(budget.remaining.value(), kStorageCeiling - storageInjection);
  // The validator ceiling counts in full, including its injection, while of the storage ceiling
  // only the injection counts; the mining part sits in the epoch budget checked above.
  const math::Int released = kFoundation * 2 + kValidatorCeiling + storageInjection;
  EXPECT_EQ(TokensReleased(k(), ctx()), released);
  const v1::RewardPools p = pools();
  EXPECT_EQ(amount(p.permanent_fund_remaining()), injection + storageInjection);
  EXPECT_EQ(amount(p.permanent_fund_injected()), injection + storageInjection);
  // The storage pool falls by its whole ceiling, reserved mining part included, although those
  // coins are still in the module account.
  EXPECT_EQ(amount(p.storage_pool_remaining()),
            math::Int(3'000'000'000) * math::Int(1'000'000'000'000'000'000) - kStorageCeiling);
  // Coins left "storage" only for the recipients, the proposer and the fee collector.
  EXPECT_EQ(
      math::Int(5'000'000'000) * math::Int(1'000'000'000'000'000'000) - moduleBalance("storage"),
      kFoundation * 2 + net);
}

TEST_F(ReleaseTest, WithoutAProposerTheFeeCollectorTakesTheWholeNetAmount) {
  install();
  release();
  const math::Int net = kValidatorCeiling - kValidatorCeiling * 200 / 10000;
  // Foundation, retrieval, validator and two permanent_fund events; the validator_proposer event
  // is the one missing from the full list of six.
  EXPECT_TRUE(events("korvel.storage.release").size() == 5u);
  EXPECT_EQ(moduleBalance("fee_collector"), net);
}

TEST_F(ReleaseTest, ProducerShareExtremes) {
  for (uint32_t bps : {0u, 10000u}) {
    SCOPED_TRACE(bps);
    setParamsWith([&](v1::Params& p) {
      p.set_emission_ramp_enabled(false);
      p.set_validator_producer_share_bps(bps);
      // With no injection the net amount equals the ceiling, so each extreme sends exactly
      // kValidatorCeiling to one side and 0 to the other.
      p.set_permanent_fund_injection_bps(0);
    });
    // The second pass reuses the pools of the first. The ramp was already switched off above, so
    // install is told to leave the parameters alone.
    if (!TokenomicsInitialized(k(), ctx())) install(false);
    proposeBy(0x55);
    // Balances carry over from the first pass, so the checks compare differences, not totals.
    const math::Int proposerBefore = balance(account(0x55));
    const math::Int collectorBefore = moduleBalance("fee_collector");
    clearEvents();
    release();
    EXPECT_EQ(balance(account(0x55)) - proposerBefore, bps == 0 ? 0 : kValidatorCeiling);
    EXPECT_EQ(moduleBalance("fee_collector") - collectorBefore, bps == 0 ? kValidatorCeiling : 0);
    for (const auto& [pool, _] : releases()) EXPECT_NE(pool, "permanent_fund");
  }
}

TEST_F(ReleaseTest, AMissingOrBadRecipientLeavesItsPoolAlone) {
  install();
  // The two entries fail in different ways: a removed one reads as empty and is passed over
  // silently, while a malformed one fails to decode and must leave exactly one error line.
  kv().remove(singletonKey(kFoundationAddressKey));
  kv().set(singletonKey(kRetrievalAddressKey), asBytes("0xnot-bech32"));
  const v1::RewardPools before = pools();
  release();
  const v1::RewardPools after = pools();
  EXPECT_EQ(after.foundation_pool_remaining(), before.foundation_pool_remaining());
  EXPECT_EQ(after.retrieval_pool_remaining(), before.retrieval_pool_remaining());
  auto lines = logs("tokenomics: retrieval payout stopped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, chain::LogLevel::Error);
  EXPECT_EQ(field(lines[0], "address"), "0xnot-bech32");
  EXPECT_TRUE(logs("tokenomics: foundation payout stopped").empty());
  for (const auto& [pool, _] : releases()) {
    EXPECT_NE(pool, "foundation");
    EXPECT_NE(pool, "retrieval");
  }
}

TEST_F(ReleaseTest, WithTheDecayOffThePoolsAreWrittenUnchangedAndNothingMoves) {
  install();
  setParamsWith([](v1::Params& p) { p.set_emission_decay_enabled(false); });
  const v1::RewardPools before = pools();
  kv().remove(singletonKey(kRewardPoolsKey));
  setPools(before);
  release();
  // Comparing serialized bytes also covers the text form of the amounts, since fields are written
  // back from integers even when nothing was paid.
  EXPECT_EQ(pools().SerializeAsString(), before.SerializeAsString());
  EXPECT_TRUE(storageEvents().empty());
  EXPECT_EQ(TokensReleased(k(), ctx()), 0);
}

TEST_F(ReleaseTest, APoolSmallerThanItsCeilingIsEmptiedExactly) {
  install();
  v1::RewardPools p = pools();
  p.set_foundation_pool_remaining("7");
  setPools(p);
  release();
  EXPECT_EQ(pools().foundation_pool_remaining(), "0");
  EXPECT_EQ(balance(account(0x11)), 7);
  // A second run meets a remainder of 0 and must return before paying, so the balance stays at 7.
  release();
  EXPECT_EQ(balance(account(0x11)), 7);
}

TEST_F(ReleaseTest, AStaleBudgetReturnedByTheReservationStaysInTheStoragePool) {
  install();
  // A budget under another epoch's id makes the reservation give those 9 wei back before it books
  // the new epoch.
  ASSERT_TRUE(SetEpochMiningBudget(k(), ctx(), "epoch_7", Amount(9)));
  const math::Int before = amount(pools().storage_pool_remaining());
  release();
  // Without the returned 9 wei the pools write would drop them and the books would drift.
  EXPECT_EQ(amount(pools().storage_pool_remaining()), before - kStorageCeiling + 9);
  auto returned = events("korvel.storage.epoch_budget_returned");
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(attr(returned[0], "epoch_id"), "epoch_7");
  EXPECT_EQ(attr(returned[0], "amount_wei"), "9");
  EXPECT_EQ(GetEpochMiningBudget(k(), ctx()).epochId, "epoch_1");
}

TEST_F(ReleaseTest, TheRampAtItsStartHoldsTheStorageReleaseAtTheFloorAndRetrievalAtZero) {
  install(false);
  release();
  // The floor is 2000 bps of the ceiling, and the injection is taken from the reduced amount, not
  // from the full ceiling.
  const math::Int amountAtFloor = kStorageCeiling * 2000 / 10000;
  const math::Int injection = amountAtFloor * 200 / 10000;
  EXPECT_EQ(GetEpochMiningBudget(k(), ctx()).remaining.value(), amountAtFloor - injection);
  for (const auto& [pool, _] : releases()) EXPECT_NE(pool, "retrieval");
  // Eight bytes is the only length readUnixTime accepts; any other would read back as 0.
  EXPECT_EQ(toString(*kv().get(singletonKey(kEmissionRampStartKey))).size(), 8u);
}

TEST_F(ReleaseTest, AnUndecodablePoolsRecordFailsTheRelease) {
  install();
  // The marker from install is still set, so this time the release does reach the broken record.
  kv().set(singletonKey(kRewardPoolsKey), Bytes{0xff});
  auto r = ReleasePerBlock(k(), ctx());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("tokenomics: load pools: ")) << r.error().text();
}

TEST(PermanentFundInjection, Table) {
  EXPECT_EQ(permanentFundInjection(10'000, 200), 200);
  // 49 × 200 = 9800 is just under the denominator; 50 would be the first amount to give 1.
  EXPECT_EQ(permanentFundInjection(49, 200), 0);
  EXPECT_EQ(permanentFundInjection(10'000, 0), 0);
  EXPECT_EQ(permanentFundInjection(0, 200), 0);
  EXPECT_EQ(permanentFundInjection(-5, 200), 0);
}

}  // namespace
}  // namespace korvel::storage
