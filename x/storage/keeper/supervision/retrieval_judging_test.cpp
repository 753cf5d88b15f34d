/*
 * Drives the counting of retrieval probes, the judging of windows and the penalty ladder against a
 * keeper fixture holding one prepared miner. The tests climb from single counters to void reasons,
 * one window, one rung, one slash, and last the walk over stored miners. Tables carry the
 * variants, and each row runs as its own test on a fresh fixture. Results are read from the store
 * where the called function saves the miner, and from the local object where saving is the
 * caller's job. Counters often start from odd nonzero values, so that adding, overwriting and
 * leaving alone give different results.
 */
#include "x/storage/keeper/supervision/retrieval_judging.h"

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/supervision/proof_fixture.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {
namespace retrieval_judging_test {

using testing::bech;
using Attrs = std::vector<std::pair<std::string, std::string>>;

// The suspension lengths expected below follow from this: 30 epochs of 60 seconds make 1800, and 5
// epochs make 300.
constexpr int64_t kEpochSeconds = 60;

// Starts each test from a miner that already has one successful proof and a compensation pool that
// is not empty, with no events pending.
class JudgeTest : public testing::ProofTest {
 protected:
  // Uses EXPECT, not ASSERT, since GoogleTest's fatal assertions return from the function and
  // cannot be used in a constructor.
  JudgeTest() {
    // One success lets a miss get past the "never_proven" reason, so the later reasons and the
    // counted miss can be reached without further setup.
    editMiner(address_, [](v1::Miner& m) { m.set_proof_success(1); });
    v1::RewardPools pools;
    // A nonzero start shows that a slash is added to the pool: taking 50 must leave 57, not 50.
    pools.set_slashed_compensation("7");
    auto r = k().SetRewardPools(ctx(), pools);
    EXPECT_TRUE(r) << r.error().text();
    // Tests compare complete event lists, so whatever the setup emitted has to go first.
    clearEvents();
  }
  // Reads a copy of the stored parameters. Changes to the copy reach only functions that take
  // Params as an argument; a test of stored parameters uses setParam instead.
  v1::Params params() {
    auto p = k().GetParams(ctx());
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(v1::Params{});
  }
  v1::Challenge probe() { return testing::ProofTest::asProbe(challenge("rp_00000000000000b1")); }
  std::string pool() { return k().GetRewardPools(ctx())->slashed_compensation(); }
};

// The steps run in order on one stored miner, so each expectation includes the steps before it. At
// epoch 6 the window keeps its start at 5 and grows to 3 probes, while the count per epoch starts
// again at 1.
TEST_F(JudgeTest, AssignedProbesOpenTheWindowAndCountPerEpoch) {
  struct Step {
    uint64_t epoch;
    uint64_t judgeEpoch, assigned, probeEpoch;
    uint32_t epochProbes;
  };
  for (const Step& s : {Step{5, 5, 1, 5, 1}, Step{5, 5, 2, 5, 2}, Step{6, 5, 3, 6, 1}}) {
    auto r = recordRetrievalProbeAssigned(k(), ctx(), address_, s.epoch);
    ASSERT_TRUE(r) << r.error().text();
    const v1::Miner m = miner(address_);
    EXPECT_EQ(m.retrieval_judge_epoch(), s.judgeEpoch);
    EXPECT_EQ(m.retrieval_window_assigned(), s.assigned);
    EXPECT_EQ(m.retrieval_probe_epoch(), s.probeEpoch);
    EXPECT_EQ(m.retrieval_epoch_probes(), s.epochProbes);
  }

  // Comparing dumps of the store shows that the unknown miner is accepted without an error and
  // that no record is created for it.
  const auto before = dump();
  EXPECT_TRUE(recordRetrievalProbeAssigned(k(), ctx(), bech(0x61), 5));
  EXPECT_EQ(dump(), before);
}

// The setup changes the miner and the probe before the check. The reason is both the expected
// return value and the text expected in the void event.
struct VoidCase {
  const char* name;
  std::function<void(v1::Miner&, v1::Challenge&)> setup;
  const char* reason;  // "": the miss counts
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages, in place of the raw bytes of the struct.
void PrintTo(const VoidCase& c, std::ostream* os) { *os << c.name; }

// Each case also meets the conditions of every later reason, so the order shows.
const VoidCase kVoidCases[] = {
    {"MinerNotActive",
     [](v1::Miner& m, v1::Challenge& p) {
       m.set_status("degraded");
       m.set_failed_since_unix(5);
       m.set_proof_success(0);
       p.set_intent_id("intent_unknown");
     },
     "miner_not_active"},
    {"StorageOutage",
     [](v1::Miner& m, v1::Challenge& p) {
       m.set_failed_since_unix(5);
       m.set_proof_success(0);
       p.set_intent_id("intent_unknown");
     },
     "storage_outage"},
    {"NeverProven",
     [](v1::Miner& m, v1::Challenge& p) {
       m.set_proof_success(0);
       p.set_intent_id("intent_unknown");
     },
     "never_proven"},
    {"ProbeSuccessCountsAsProven",
     [](v1::Miner& m, v1::Challenge& p) {
       // Either kind of success is enough: with no proofs but one answered probe the check moves
       // on, and the unknown intent behind it becomes the reason.
       m.set_proof_success(0);
       m.set_retrieval_probe_success(1);
       p.set_intent_id("intent_unknown");
     },
     "intent_not_active"},
    {"IntentNotActive", [](v1::Miner&, v1::Challenge& p) { p.set_intent_id("intent_unknown"); },
     "intent_not_active"},
    {"ReceiptMissing", [](v1::Miner&, v1::Challenge& p) { p.set_shard_index(3); },
     "receipt_missing"},
    {"ReceiptReplaced",
     [](v1::Miner&, v1::Challenge& p) { p.set_shard_hash(std::string(64, 'a')); },
     "receipt_replaced"},
    {"CaseOnlyDifferenceCounts",
     [](v1::Miner&, v1::Challenge& p) {
       std::string upper = p.shard_hash();
       for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       // A hash made of digits alone would not change in upper case, and the case would then prove
       // nothing about comparing without regard to case.
       ASSERT_NE(upper, p.shard_hash());
       p.set_shard_hash(upper);
     },
     ""},
    {"Counts", [](v1::Miner&, v1::Challenge&) {}, ""},
};

class VoidReasonTest : public JudgeTest, public ::testing::WithParamInterface<VoidCase> {};

// Checks the reason twice: directly from retrievalVoidReason, then through
// recordRetrievalProbeMiss, which must turn it into either a counter or an event.
TEST_P(VoidReasonTest, MissIsVoidedOrCounted) {
  const VoidCase& c = GetParam();
  v1::Epoch epoch;
  // The current epoch is set to 9 because a counted miss opens a window when none is open, and the
  // window's start is then expected to be 9.
  epoch.set_index(9);
  ASSERT_TRUE(SetEpochState(k(), ctx(), epoch));
  v1::Miner m = miner(address_);
  v1::Challenge p = probe();
  c.setup(m, p);
  // recordRetrievalProbeMiss takes only the probe and looks the miner up itself, so the changes
  // made by the setup must be in the store before the call.
  putMiner(m);
  // Taken after the setup is stored, so that a void miss can be shown to leave the whole miner
  // record unchanged, not just the miss counter.
  const std::string stored = miner(address_).SerializeAsString();
  clearEvents();
  EXPECT_EQ(retrievalVoidReason(k(), ctx(), p, m), c.reason);

  ASSERT_TRUE(recordRetrievalProbeMiss(k(), ctx(), p));
  const v1::Miner after = miner(address_);
  // Gathered after both calls, so the one event expected for a void miss, or none for a counted
  // one, covers the direct check as well.
  auto events = storageEvents();
  if (std::string(c.reason).empty()) {
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(after.retrieval_window_missed(), 1u);
    EXPECT_EQ(after.retrieval_judge_epoch(), 9u);
  } else {
    EXPECT_EQ(after.SerializeAsString(), stored);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "korvel.storage.retrieval_probe_void");
    EXPECT_EQ(
        attrs(events[0]),
        (Attrs{{"miner", address_}, {"challenge_id", p.challenge_id()}, {"reason", c.reason}}));
  }
}

// The case name becomes part of the test name, so names must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(InOrder, VoidReasonTest, ::testing::ValuesIn(kVoidCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The start of a window is set only when none is open: here it stays at 4 while the misses go from
// 2 to 3.
TEST_F(JudgeTest, ACountedMissKeepsAnOpenWindow) {
  editMiner(address_, [](v1::Miner& m) {
    m.set_retrieval_judge_epoch(4);
    m.set_retrieval_window_missed(2);
  });
  ASSERT_TRUE(recordRetrievalProbeMiss(k(), ctx(), probe()));
  EXPECT_EQ(miner(address_).retrieval_judge_epoch(), 4u);
  EXPECT_EQ(miner(address_).retrieval_window_missed(), 3u);

  // An unknown miner: nothing.
  v1::Challenge stray = probe();
  stray.set_miner_address(bech(0x61));
  const auto before = dump();
  EXPECT_TRUE(recordRetrievalProbeMiss(k(), ctx(), stray));
  EXPECT_EQ(dump(), before);
}

// One window of probes and what judging leaves behind. A judged window updates quality and the
// judged count; an unjudged one keeps both, yet still starts the next window.
struct WindowCase {
  const char* name;
  uint64_t assigned, missed;
  std::function<void(v1::Params&)> params;
  bool judged;
  uint32_t missBps;
  // Goes to 3 for a laddered bad window, back to 0 for a laddered good one, and stays at 2 when
  // the ladder is not applied.
  uint64_t badAfter;  // from 2
  const char* ladder;
  const char* floor;
  // Misses in excess of the assignments, expected in both counters of the next window: 10 misses
  // on 8 probes carry 2 and 2, and 6 on 10 carry nothing.
  uint64_t carried;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

// Rates are rounded down: 5 of 12 gives 4166 and 6 of 11 gives 5454. A rate of exactly 5000
// already counts as bad. Two sample limits apply: 10 probes are enough for a judgement but not for
// the ladder, which needs 12 here, while 5 are too few for either.
const WindowCase kWindowCases[] = {
    {"BelowThePenaltyFloor", 10, 6, nullptr, true, 6000, 2, "false", "12", 0},
    {"MissRateAtTheThresholdIsBad", 12, 6, nullptr, true, 5000, 3, "true", "12", 0},
    {"GoodWindowResetsTheLadder", 12, 5, nullptr, true, 4166, 0, "true", "12", 0},
    {"MissesBeyondAssignmentsCarry", 8, 10, nullptr, true, 10000, 2, "false", "12", 2},
    {"TooFewSamplesCarryToo", 3, 5, nullptr, false, 0, 2, "", "", 2},
    {"TooFewSamples", 5, 1, nullptr, false, 0, 2, "", "", 0},
    {"ZeroPenaltyFloorCountsAsTwelve", 11, 6,
     [](v1::Params& p) { p.set_retrieval_min_samples_for_penalty(0); }, true, 5454, 2, "false",
     "12", 0},
    {"LowerPenaltyFloor", 4, 2,
     [](v1::Params& p) {
       // The judging minimum has to come down as well, or 4 probes would be too few to be judged
       // at all. With both lowered, 2 misses of 4 give 5000 and the ladder applies at its floor of
       // 4.
       p.set_retrieval_min_samples(2);
       p.set_retrieval_min_samples_for_penalty(4);
     },
     true, 5000, 3, "true", "4", 0},
    {"ZeroMinimumWithoutAssignments", 0, 0, [](v1::Params& p) { p.set_retrieval_min_samples(0); },
     false, 0, 2, "", "", 0},
    {"ZeroMinimumOnlyMisses", 0, 3, [](v1::Params& p) { p.set_retrieval_min_samples(0); }, false, 0,
     2, "", "", 3},
};

class WindowTest : public JudgeTest, public ::testing::WithParamInterface<WindowCase> {};

// The window starts at 10 and is judged at 44, so exactly the interval of 34 epochs has run.
TEST_P(WindowTest, JudgedOnceItHasRun) {
  const WindowCase& w = GetParam();
  v1::Params p = params();
  // The changed parameters are passed in and never stored, which shows that the judging works from
  // its argument.
  if (w.params) w.params(p);
  editMiner(address_, [&](v1::Miner& m) {
    m.set_retrieval_judge_epoch(10);
    m.set_retrieval_window_assigned(w.assigned);
    m.set_retrieval_window_missed(w.missed);
    m.set_retrieval_bad_windows(2);
    // No judged case in the table yields 7777, so finding it afterwards means that the quality was
    // left untouched.
    m.set_retrieval_quality_bps(7777);
    m.set_retrieval_judged_windows(3);
  });
  v1::Miner m = miner(address_);
  ASSERT_TRUE(judgeMinerRetrievalWindow(k(), ctx(), m, 44, 34, now(), kEpochSeconds, p));

  const v1::Miner stored = miner(address_);
  // The function changes the caller's miner and also saves it; both copies must agree byte for
  // byte.
  EXPECT_EQ(stored.SerializeAsString(), m.SerializeAsString());
  EXPECT_EQ(stored.retrieval_judge_epoch(), 44u);
  EXPECT_EQ(stored.retrieval_window_assigned(), w.carried);
  EXPECT_EQ(stored.retrieval_window_missed(), w.carried);
  EXPECT_EQ(stored.retrieval_bad_windows(), w.badAfter);
  EXPECT_EQ(stored.retrieval_judged_windows(), w.judged ? 4u : 3u);
  EXPECT_EQ(stored.retrieval_quality_bps(), w.judged ? 10000 - w.missBps : 7777u);
  // A bad window at 3 suspends; nothing else in this table reaches a rung.
  EXPECT_EQ(stored.retrieval_suspend_until_unix() != 0, w.badAfter == 3);

  auto judged = eventsOf("korvel.storage.retrieval_window_judged");
  if (!w.judged) {
    // A window with too few samples starts over silently: no judged event and no penalty event
    // either.
    EXPECT_TRUE(storageEvents().empty());
    return;
  }
  ASSERT_EQ(judged.size(), 1u);
  // Misses are capped at the assignments before the rate is taken, so 10 misses on 8 probes are
  // reported as 8 and 10000 bps, not 12500.
  const uint64_t counted = std::min(w.assigned, w.missed);
  EXPECT_EQ(attrs(judged[0]), (Attrs{{"miner", address_},
                                     {"assigned", std::to_string(w.assigned)},
                                     {"missed", std::to_string(counted)},
                                     {"miss_bps", std::to_string(w.missBps)},
                                     {"quality_bps", std::to_string(10000 - w.missBps)},
                                     {"bad_windows", std::to_string(w.badAfter)},
                                     {"penalty_floor", w.floor},
                                     {"ladder_applied", w.ladder}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowTest, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the boundary: at epoch 43 only 33 epochs have run and the store must stay as it was; at 44
// the full 34 have run. The same local miner serves both calls.
TEST_F(JudgeTest, AWindowIsJudgedWhenItsIntervalHasRun) {
  editMiner(address_, [](v1::Miner& m) {
    m.set_retrieval_judge_epoch(10);
    m.set_retrieval_window_assigned(6);
  });
  const v1::Params p = params();
  v1::Miner m = miner(address_);
  const auto before = dump();
  ASSERT_TRUE(judgeMinerRetrievalWindow(k(), ctx(), m, 43, 34, now(), kEpochSeconds, p));
  EXPECT_EQ(dump(), before);
  ASSERT_TRUE(judgeMinerRetrievalWindow(k(), ctx(), m, 44, 34, now(), kEpochSeconds, p));
  EXPECT_EQ(miner(address_).retrieval_judge_epoch(), 44u);
  EXPECT_EQ(miner(address_).retrieval_judged_windows(), 1u);
}

// A judge epoch of 0 means that no window is open. Taken as a real start it would give 44 epochs,
// more than the interval of 34, and judge at once; instead the window opens at 44 and keeps its 20
// probes.
TEST_F(JudgeTest, TheFirstJudgingOpensAWindow) {
  editMiner(address_, [](v1::Miner& m) { m.set_retrieval_window_assigned(20); });
  v1::Miner m = miner(address_);
  ASSERT_TRUE(judgeMinerRetrievalWindow(k(), ctx(), m, 44, 34, now(), kEpochSeconds, params()));
  const v1::Miner stored = miner(address_);
  EXPECT_EQ(stored.retrieval_judge_epoch(), 44u);
  EXPECT_EQ(stored.retrieval_window_assigned(), 20u);
  EXPECT_EQ(stored.retrieval_judged_windows(), 0u);
  EXPECT_TRUE(storageEvents().empty());
}

// One call to applyRetrievalPenalty: the miner's state before it, and the status, suspension,
// stake and events after it. The order of the events counts.
struct RungCase {
  const char* name;
  std::string status;
  uint64_t bad;
  int64_t suspendedFor;  // the running suspension's end, relative to now; 0: none
  std::function<void(v1::Params&)> params;
  std::string statusAfter;
  int64_t suspendedUntil;  // relative to now; 0: none
  const char* stakeAfter;
  std::vector<std::string> events;
};
void PrintTo(const RungCase& c, std::ostream* os) { *os << c.name; }

class RungTest : public JudgeTest, public ::testing::WithParamInterface<RungCase> {};

// The miner is changed and checked only in memory, because applyRetrievalPenalty leaves storing it
// to its caller.
TEST_P(RungTest, OneRungPerCall) {
  const RungCase& r = GetParam();
  v1::Params p = params();
  // At 1000 bps the fixture's stake of 5000 loses 500, hence 4500 in the degraded case. Set before
  // the row's own changes, so a row could override it.
  p.set_retrieval_slash_bps(1000);
  if (r.params) r.params(p);
  v1::Miner m = miner(address_);
  m.set_status(r.status);
  m.set_retrieval_bad_windows(r.bad);
  m.set_retrieval_suspend_until_unix(r.suspendedFor == 0 ? 0 : now() + r.suspendedFor);

  ASSERT_TRUE(applyRetrievalPenalty(k(), ctx(), m, now(), kEpochSeconds, 6000, p));
  EXPECT_EQ(m.status(), r.statusAfter);
  EXPECT_EQ(m.retrieval_suspend_until_unix(), r.suspendedUntil == 0 ? 0 : now() + r.suspendedUntil);
  EXPECT_EQ(m.stake(), r.stakeAfter);
  std::vector<std::string> types;
  for (const auto& e : storageEvents()) types.push_back(e.type);
  // This comparison has to come with the two loops below, which pass without checking anything
  // when an event of their type is absent.
  EXPECT_EQ(types, r.events);
  for (const auto& e : eventsOf("korvel.storage.retrieval_suspended")) {
    EXPECT_EQ(attrs(e), (Attrs{{"miner", address_},
                               {"bad_windows", std::to_string(r.bad)},
                               {"until_unix", std::to_string(now() + r.suspendedUntil)}}));
  }
  for (const auto& e : eventsOf("korvel.storage.retrieval_degraded")) {
    EXPECT_EQ(
        attrs(e),
        (Attrs{{"miner", address_}, {"bad_windows", std::to_string(r.bad)}, {"miss_bps", "6000"}}));
  }
}

// In these rows a count of 3 suspends and 6 degrades an active miner. Only an active miner is
// degraded and slashed; a degraded or exiting one at 7 falls back to a suspension, so its stake
// stays whole. A running suspension keeps its end, 5 seconds ahead, and emits nothing.
INSTANTIATE_TEST_SUITE_P(
    Ladder, RungTest,
    ::testing::Values(
        RungCase{"BelowTheSuspendThreshold", "active", 2, 0, nullptr, "active", 0, "5000", {}},
        RungCase{"Suspended",
                 "active",
                 3,
                 0,
                 nullptr,
                 "active",
                 1800,
                 "5000",
                 {"korvel.storage.retrieval_suspended"}},
        RungCase{
            "ARunningSuspensionIsNotExtended", "active", 4, 5, nullptr, "active", 5, "5000", {}},
        RungCase{"ZeroSuspendEpochsCountAsThirty",
                 "active",
                 3,
                 0,
                 [](v1::Params& p) { p.set_retrieval_suspend_epochs(0); },
                 "active",
                 1800,
                 "5000",
                 {"korvel.storage.retrieval_suspended"}},
        RungCase{"FiveSuspendEpochs",
                 "active",
                 3,
                 0,
                 [](v1::Params& p) { p.set_retrieval_suspend_epochs(5); },
                 "active",
                 300,
                 "5000",
                 {"korvel.storage.retrieval_suspended"}},
        RungCase{"DegradedAndSlashedWithoutSuspension",
                 "active",
                 6,
                 0,
                 nullptr,
                 "degraded",
                 0,
                 "4500",
                 {"korvel.storage.retrieval_slashed", "korvel.storage.retrieval_degraded"}},
        RungCase{"ADegradedMinerIsSuspendedNotSlashedAgain",
                 "degraded",
                 7,
                 0,
                 nullptr,
                 "degraded",
                 1800,
                 "5000",
                 {"korvel.storage.retrieval_suspended"}},
        RungCase{"AnExitingMinerIsSuspendedNeitherDegradedNorSlashed",
                 "exiting",
                 7,
                 0,
                 nullptr,
                 "exiting",
                 1800,
                 "5000",
                 {"korvel.storage.retrieval_suspended"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An end equal to now counts as over, unlike one 5 seconds ahead, so a new suspension of 30 epochs
// starts.
TEST_F(JudgeTest, ASuspensionEndingThisSecondIsRenewed) {
  v1::Miner m = miner(address_);
  m.set_retrieval_bad_windows(3);
  m.set_retrieval_suspend_until_unix(now());
  ASSERT_TRUE(applyRetrievalPenalty(k(), ctx(), m, now(), kEpochSeconds, 6000, params()));
  EXPECT_EQ(m.retrieval_suspend_until_unix(), now() + 1800);
}

// Input and result of one slash. The amount is the smaller of the stake's share and the headroom
// above the floor, or a marker for the two ways in which nothing is taken.
struct SlashCase {
  const char* name;
  const char* stake;
  uint32_t bps;
  const char* minStake;  // the serving floor is 90 % of it
  const char* amount;    // "": no event at all; "0": skipped
};
void PrintTo(const SlashCase& c, std::ostream* os) { *os << c.name; }

// With a minimum stake of 1000 the floor is 900. A stake of 950 has a share of 95 but a headroom
// of 50, so 50 is taken; 10000 has ample headroom and loses its full share of 1000. A stake of 5
// has a share of 0.5, which rounds down to 0 and is skipped with an event, whereas a zero rate or
// an absent stake ends silently.
const SlashCase kSlashCases[] = {
    {"ZeroRate", "5000", 0, "1000", ""},         {"NoStake", "", 1000, "1000", ""},
    {"ZeroStake", "0", 1000, "1000", ""},        {"AtTheFloor", "900", 1000, "1000", "0"},
    {"BelowTheFloor", "800", 1000, "1000", "0"}, {"AtMostTheHeadroom", "950", 1000, "1000", "50"},
    {"TheShare", "10000", 1000, "1000", "1000"}, {"NoFloor", "500", 1000, "0", "50"},
    {"AShareOfNothing", "5", 1000, "0", "0"},
};

class RetrievalSlashTest : public JudgeTest, public ::testing::WithParamInterface<SlashCase> {};

TEST_P(RetrievalSlashTest, NeverBelowTheServingFloor) {
  const SlashCase& s = GetParam();
  v1::Params p = params();
  p.set_retrieval_slash_bps(s.bps);
  p.set_min_miner_stake(s.minStake);
  v1::Miner m = miner(address_);
  m.set_stake(s.stake);
  // Starts at 3 so that the running total must be added to: a slash of 50 leaves 53.
  m.set_total_slashed("3");
  const std::string before = m.SerializeAsString();

  ASSERT_TRUE(slashMinerForRetrievalFailure(k(), ctx(), m, now(), p));
  auto events = storageEvents();
  const std::string amount = s.amount;
  if (amount.empty() || amount == "0") {
    // Comparing the whole record also covers the time of the last slash, which must not move when
    // nothing is taken.
    EXPECT_EQ(m.SerializeAsString(), before);
    EXPECT_EQ(pool(), "7");
    if (amount.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, "korvel.storage.retrieval_slash_skipped");
      EXPECT_EQ(attrs(events[0]), (Attrs{{"miner", address_},
                                         {"reason", "no_headroom_above_serving_floor"},
                                         {"stake_wei", s.stake}}));
    }
    return;
  }
  // From here on something was taken, and the same amount must show in four places: off the stake,
  // onto the miner's total, into the pool and in the event.
  const math::Int taken = math::Int::fromString(amount).value();
  const std::string after = (math::Int::fromString(s.stake).value() - taken).toString();
  EXPECT_EQ(m.stake(), after);
  EXPECT_EQ(m.last_slash_at_unix(), now());
  EXPECT_EQ(m.total_slashed(), (taken + 3).toString());
  EXPECT_EQ(pool(), (taken + 7).toString());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "korvel.storage.retrieval_slashed");
  EXPECT_EQ(attrs(events[0]),
            (Attrs{{"miner", address_}, {"amount_wei", amount}, {"stake_after_wei", after}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RetrievalSlashTest, ::testing::ValuesIn(kSlashCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure inside the slash must come back through the ladder and the judging before the miner is
// saved, so the stored record shows neither a new window nor a new status.
TEST_F(JudgeTest, AFailedSlashFailsTheJudgingAndLeavesTheMinerStored) {
  // Stored this time, because params() below reads the stored values; with a rate of zero there
  // would be nothing to slash.
  setParam([](v1::Params& p) { p.set_retrieval_slash_bps(1000); });
  editMiner(address_, [](v1::Miner& m) {
    m.set_retrieval_judge_epoch(10);
    m.set_retrieval_window_assigned(12);
    m.set_retrieval_window_missed(12);
    // Missing 12 of 12 raises this to 6, the count at which an active miner is degraded and
    // slashed.
    m.set_retrieval_bad_windows(5);
  });
  // Bytes that GetRewardPools fails to decode, which makes booking the slash fail.
  kv().set(singletonKey(kRewardPoolsKey), Bytes{0xff, 0xff, 0xff});
  const std::string stored = miner(address_).SerializeAsString();
  v1::Miner m = miner(address_);
  auto r = judgeMinerRetrievalWindow(k(), ctx(), m, 44, 34, now(), kEpochSeconds, params());
  ASSERT_FALSE(r);
  // The error text must match that of a direct read, so it is handed up without any added context.
  EXPECT_EQ(r.error().text(), k().GetRewardPools(ctx()).error().text());
  EXPECT_EQ(miner(address_).SerializeAsString(), stored);
}

// Three miners in different states share one walk: one is due, one has no open window and one is
// still inside its window.
TEST_F(JudgeTest, JudgeRetrievalWindowsWalksEveryMinerWithTheStoredParameters) {
  // Epoch seconds stored as 0 suspend for 60-second epochs.
  setParam([](v1::Params& p) { p.set_epoch_interval_seconds(0); });
  editMiner(address_, [](v1::Miner& m) {
    m.set_retrieval_judge_epoch(10);
    m.set_retrieval_window_assigned(12);
    m.set_retrieval_window_missed(12);
    m.set_retrieval_bad_windows(2);
  });
  putMiner(testing::activeMiner(bech(0x33)));
  v1::Miner late = testing::activeMiner(bech(0x34));
  // Only 24 epochs have run since 20, too few for the stored interval, while the 34 since 10 are
  // enough; this window must keep its start and its probes.
  late.set_retrieval_judge_epoch(20);
  late.set_retrieval_window_assigned(12);
  putMiner(late);

  ASSERT_TRUE(JudgeRetrievalWindows(k(), ctx(), 44));
  const v1::Miner judged = miner(address_);
  EXPECT_EQ(judged.retrieval_bad_windows(), 3u);
  // All 12 probes were missed, so the quality drops to 0 and the bad windows go from 2 to 3, which
  // suspends.
  EXPECT_EQ(judged.retrieval_quality_bps(), 0u);
  EXPECT_EQ(judged.retrieval_suspend_until_unix(), now() + 1800);
  EXPECT_EQ(miner(bech(0x33)).retrieval_judge_epoch(), 44u);
  EXPECT_EQ(miner(bech(0x34)).retrieval_judge_epoch(), 20u);
  EXPECT_EQ(miner(bech(0x34)).retrieval_window_assigned(), 12u);

  // The unreadable parameters are written to a cached branch that is never written back, so the
  // parent context keeps its valid ones. The walk must then fail instead of judging with defaults.
  auto branch = ctx().CacheContext();
  k().store(branch.ctx()).set(singletonKey(kParamsKey), Bytes{0xff, 0xff, 0xff});
  EXPECT_FALSE(JudgeRetrievalWindows(k(), branch.ctx(), 80));
}

}  // namespace
}  // namespace korvel::storage
