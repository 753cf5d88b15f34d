/*
 * Checks the end-block by running whole blocks on the module fixture and comparing the service
 * calls it records, as text, with an expected list. Store contents, events and log records then
 * show what was kept or dropped. Hooks on the services let a test inject a failure, a write or an
 * observation at one step. Each test starts with a block at kT, which opens epoch_1, and later
 * times are offsets from it. Recorded calls accumulate across blocks, so a test clears them before
 * the block it wants to look at.
 */
#include "x/storage/end_block.h"

#include <algorithm>

#include <fmt/format.h>

#include "math/int.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int64_t kT = kGenesisTime + 100;

// The calls of one end-block that opens no epoch close, in their fixed order.
std::vector<std::string> sweepCalls(int64_t now) {
  // Lists only what goes through the recorded services. Delete-task expiry is a free function on
  // the keeper, and challenge expiry makes no service call unless something is due, so neither
  // appears. The 128 and 200 are the per-block caps, and 30 is the vesting period set in SetUp.
  // Positions matter too: a test below cuts this list after its sixth entry.
  return {
      "migrateSlashPolicyOnce()",
      "EnsureVestingLiability()",
      fmt::format("SweepMinerRedemptions({}, 128)", now),
      "RecordNetworkCapacityDay()",
      "ReleasePerBlock()",
      fmt::format("SweepExpiredIntents({})", now),
      "SweepExpiredUploadSessions()",
      "SweepIntentPurges()",
      fmt::format("SweepVestingBuckets({}, 30, 200)", now),
      fmt::format("SweepPermanentSubsidies({})", now),
      "sweepRetrievalProbeGen()",
      fmt::format("SweepRepairTasks({})", now),
      fmt::format("SweepMinerDrains({})", now),
      fmt::format("CompleteDueMinerDrains({})", now),
  };
}

// EndBlock makes no solvency call itself; the fixture records one after a block whose end-block
// succeeded, so a failing block is compared without it. The list is taken by value, which leaves
// the caller's copy unchanged.
std::vector<std::string> withSolvency(std::vector<std::string> calls) {
  calls.push_back("CheckSolvencyIfDue()");
  return calls;
}

// Keeps emission order and ignores other types, so a test can count one kind of event whatever
// else the block emitted.
std::vector<chain::Event> ofType(const std::vector<chain::Event>& events, std::string_view type) {
  std::vector<chain::Event> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [&](const chain::Event& e) { return e.type == type; });
  return out;
}

class EndBlockTest : public StorageModuleTest {
 protected:
  // Reads the raw record instead of going through GetEpochState, so that a missing epoch shows up
  // as a test failure and not as a default value.
  v1::Epoch storedEpoch() {
    v1::Epoch e;
    auto raw = stored(singletonKey(kEpochKey));
    EXPECT_TRUE(raw.has_value());
    if (raw) {
      EXPECT_TRUE(decodeRecord(*raw, e));
    }
    return e;
  }
  // An interval of 60 seconds lets blocks at kT + 5 or kT + 59 stay inside the first epoch, while
  // kT + 60 already closes it.
  void SetUp() override {
    start(genesisWith([](v1::Params& p) {
      p.set_epoch_interval_seconds(60);
      p.set_mining_reward_vesting_days(30);
    }));
  }
};

TEST_F(EndBlockTest, TheFirstEndBlockRunsEverySweepThenOpensTheFirstEpoch) {
  // While the last step before the epoch runs, no epoch exists yet.
  bool epochBeforeSweeps = true;
  // The flag starts out true, so the check after the block also fails if this hook is never
  // called.
  services_.script["CompleteDueMinerDrains"] = [&](const chain::Context& ctx) -> Result<void> {
    epochBeforeSweeps = keeper_.store(ctx).has(singletonKey(kEpochKey));
    return {};
  };
  auto b = block(kT);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(epochBeforeSweeps);
  // Opening the first epoch writes the record straight to the store, so no epoch call shows
  // between the last drain step and the solvency check.
  EXPECT_THAT(services_.calls, ElementsAreArray(withSolvency(sweepCalls(kT))));
  v1::Epoch e = storedEpoch();
  EXPECT_EQ(e.epoch_id(), "epoch_1");
  EXPECT_EQ(e.index(), 1u);
  EXPECT_EQ(e.started_at_unix(), kT);
  EXPECT_EQ(e.ended_at_unix(), 0);
  EXPECT_EQ(e.challenges(), 0);
  EXPECT_EQ(amountOf(e.rewards_paid()), Amount(0));
}

TEST_F(EndBlockTest, AnEpochClosesInTheFirstBlockAtLeastTheIntervalAfterItsStart) {
  ASSERT_TRUE(block(kT));
  services_.calls.clear();
  // One second short of the interval: the calls are the plain sweep list and nothing of the epoch
  // close.
  ASSERT_TRUE(block(kT + 59));
  EXPECT_THAT(services_.calls, ElementsAreArray(withSolvency(sweepCalls(kT + 59))));

  services_.calls.clear();
  ASSERT_TRUE(block(kT + 60));
  std::vector<std::string> want = sweepCalls(kT + 60);
  // The sweeps come first even in a closing block. The fixture's distribution is finished with no
  // amount, hence the "<nil>", and no challenges are drawn, so the roll finishes here without an
  // advance.
  want.insert(
      want.end(),
      {"runEpochDistribution(epoch_1)", fmt::format("releaseDeferredMinerFees({})", kT + 60),
       fmt::format("startChallengeGen(epoch_2, {}, epoch_1, <nil>)", host_.height()),
       "finishEpochRoll(epoch_2)", "CheckSolvencyIfDue()"});
  EXPECT_THAT(services_.calls, ElementsAreArray(want));
  // A generation of zero challenges is cleared before the roll finishes.
  EXPECT_FALSE(stored(singletonKey(kChallengeGenStateKey)).has_value());
}

TEST_F(EndBlockTest, TheEpochStepFollowsTheDistributionAndTheGeneration) {
  ASSERT_TRUE(block(kT));
  struct Case {
    std::string name;
    EpochDistributionStep step;
    int64_t challenges;
    std::vector<std::string> tail;
  };
  // The cases share one chain and depend on their order. The first leaves the distribution
  // unfinished, so epoch_1 is still open for the second to close; the second leaves a generation
  // pending for the checks after the loop.
  const std::vector<Case> cases = {
      {"distribution resumes later", {false, std::nullopt}, 0, {"runEpochDistribution(epoch_1)"}},
      {"an amount distributed, challenges to draw",
       {true, math::Int(1234)},
       5,
       {"runEpochDistribution(epoch_1)", "releaseDeferredMinerFees(*)",
        "startChallengeGen(epoch_2, *, epoch_1, 1234)", "advanceEpochRoll()"}},
  };
  int64_t now = kT + 60;
  for (const auto& c : cases) {
    services_.distribution = c.step;
    services_.challengeCount = c.challenges;
    services_.calls.clear();
    ASSERT_TRUE(block(now)) << c.name;
    std::vector<std::string> got;
    for (const auto& call : services_.calls) {
      // The prefixes are case-sensitive: "release" picks releaseDeferredMinerFees and passes over
      // ReleasePerBlock, which runs in every one of these blocks.
      if (call.starts_with("runEpoch") || call.starts_with("release") ||
          call.starts_with("startChallenge") || call.starts_with("advance") ||
          call.starts_with("finish")) {
        got.push_back(call);
      }
    }
    ASSERT_EQ(got.size(), c.tail.size())
        << c.name << ": " << fmt::format("{}", fmt::join(got, "; "));
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.tail[i];
      // A star stands for a value that changes with the block, such as its time or height; the
      // call is then matched by the text before the star.
      auto star = want.find('*');
      if (star == std::string::npos) {
        EXPECT_EQ(got[i], want) << c.name;
      } else {
        EXPECT_TRUE(got[i].starts_with(want.substr(0, star))) << c.name << ": " << got[i];
      }
    }
    now += 5;
  }
  // The generation is in flight: later blocks only advance the roll.
  services_.calls.clear();
  // This is kT + 170, well past the interval since epoch_1 began, yet no distribution starts
  // because the pending generation is tested first.
  ASSERT_TRUE(block(now + 100));
  EXPECT_EQ(services_.calls.back(), "CheckSolvencyIfDue()");
  EXPECT_EQ(services_.calls[services_.calls.size() - 2], "advanceEpochRoll()");
  EXPECT_EQ(std::count_if(services_.calls.begin(), services_.calls.end(),
                          [](const std::string& c) { return c.starts_with("runEpoch"); }),
            0);
}

// A failing sweep: its writes and events are dropped, one failure event and one log line are
// added, and the block goes on. The same for an amount-overflow abort.
TEST_F(EndBlockTest, AFailingSweepIsDroppedAndReportedWhileTheBlockGoesOn) {
  ASSERT_TRUE(block(kT));
  const Bytes marker = toBytes("\x4cpurge-marker");
  struct Case {
    std::string name;
    std::function<Result<void>()> outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"returned error", [] { return Result<void>(fail(Error("purge record is corrupt"))); },
       "purge record is corrupt"},
      {"overflow abort",
       []() -> Result<void> {
         // The addition throws, so the return below it is not reached; the expected error is the
         // text of the exception, carried over by runSweep.
         math::Int big = math::Int::maxValue() + math::Int(1);
         return fail(Error(big.toString()));
       },
       "integer overflow: result exceeds 256 bits"},
  };
  int64_t now = kT + 5;
  for (const auto& c : cases) {
    // The hook writes and emits before it fails, so there is something to drop. It holds c by
    // reference and therefore has to be replaced before a block runs after the loop.
    services_.script["SweepIntentPurges"] = [&](const chain::Context& ctx) -> Result<void> {
      keeper_.store(ctx).set(marker, Bytes{1});
      ctx.events().emit("korvel.storage.purge_progress", {{"n", "1"}});
      return c.outcome();
    };
    services_.calls.clear();
    host_.logs().clear();
    auto b = block(now);
    ASSERT_TRUE(b) << c.name << ": " << b.error().text();
    EXPECT_FALSE(stored(marker).has_value()) << c.name;
    EXPECT_TRUE(ofType(b->endEvents, "korvel.storage.purge_progress").empty()) << c.name;
    auto failed = ofType(b->endEvents, "korvel.storage.sweep_failed");
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0].attributes,
              (std::vector<chain::Attribute>{{"sweep", "intent-purges"}, {"error", c.error}}))
        << c.name;
    // The failed sweep is still listed, and so are the steps after it: the call record lives
    // outside the store and is not rolled back.
    EXPECT_THAT(services_.calls, ElementsAreArray(withSolvency(sweepCalls(now)))) << c.name;
    auto logs = host_.logs().records();
    // The log was cleared before the block, so this also shows that nothing else was logged.
    ASSERT_EQ(logs.size(), 1u) << c.name;
    EXPECT_EQ(logs[0].level, chain::LogLevel::Error);
    EXPECT_EQ(logs[0].message, "storage sweep failed; retrying next block");
    EXPECT_EQ(logs[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"sweep", "intent-purges"}, {"err", c.error}}));
    now += 5;
  }
  // A sweep that succeeds keeps its writes and events.
  services_.script["SweepIntentPurges"] = [&](const chain::Context& ctx) -> Result<void> {
    keeper_.store(ctx).set(marker, Bytes{1});
    ctx.events().emit("korvel.storage.purge_progress", {{"n", "1"}});
    return {};
  };
  auto b = block(now);
  ASSERT_TRUE(b);
  // The marker was absent after both failures, so its presence comes from this block's committed
  // sweep.
  EXPECT_TRUE(stored(marker).has_value());
  EXPECT_EQ(ofType(b->endEvents, "korvel.storage.purge_progress").size(), 1u);
  EXPECT_TRUE(ofType(b->endEvents, "korvel.storage.sweep_failed").empty());
}

TEST_F(EndBlockTest, AStepOutsideTheSweepsFailsTheBlockAndStopsThere) {
  ASSERT_TRUE(block(kT));
  // SweepExpiredIntents is called directly and not through runSweep, so its error text reaches the
  // block result unchanged.
  services_.script["SweepExpiredIntents"] = [](const chain::Context&) -> Result<void> {
    return fail(Error("intent record unreadable"));
  };
  services_.calls.clear();
  auto b = block(kT + 5);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "intent record unreadable");
  std::vector<std::string> want = sweepCalls(kT + 5);
  want.resize(6);  // through SweepExpiredIntents: no sessions, no solvency check
  EXPECT_THAT(services_.calls, ElementsAreArray(want));
}

class OverdueChallengesTest : public EndBlockTest {
 protected:
  void SetUp() override {
    EndBlockTest::SetUp();
    // Stands in for the real expiry by storing the challenge as expired. Storing it that way also
    // takes it out of the deadline index, which the sweep itself does only for stale entries.
    services_.onExpireChallenge = [this](const chain::Context& ctx, const v1::Challenge& c) {
      v1::Challenge closed = c;
      closed.set_expired(true);
      return SetChallenge(keeper_, ctx, closed);
    };
  }
  v1::Challenge challenge(const std::string& id, int64_t deadline) {
    v1::Challenge c;
    c.set_challenge_id(id);
    c.set_epoch_id("epoch_1");
    c.set_miner_address(bech(0x11));
    c.set_deadline_unix(deadline);
    c.set_proof_type("merkle-por-v1");
    return c;
  }
  std::vector<std::string> expired() {
    std::vector<std::string> out;
    for (const auto& c : services_.calls) {
      // The prefix with its bracket is 16 characters, and one more is the closing bracket:
      // "expireChallenge(ch_a)" has 21, so 21 - 17 = 4 characters remain, "ch_a".
      if (c.starts_with("expireChallenge(")) out.push_back(c.substr(16, c.size() - 17));
    }
    return out;
  }
};

TEST_F(OverdueChallengesTest, SeventyOverdueChallengesExpireSixtyFourPerBlockByDeadlineThenId) {
  ASSERT_TRUE(block(kT));
  // Deadlines run backwards against the ids, and pairs share a deadline, so the order is
  // (deadline, id) and not insertion or id order alone.
  std::vector<std::pair<int64_t, std::string>> order;
  write([&](chain::Context& ctx) -> Result<void> {
    for (int i = 0; i < 70; ++i) {
      // Two digits keep the text order of the ids equal to their numeric order, which the sort
      // below relies on.
      std::string id = fmt::format("ch_{:02}", i);
      // Integer division makes the pairs: ch_00 and ch_01 both get kT + 35, and ch_68 and ch_69
      // both get kT + 1. The first to expire is thus ch_68, then ch_69, then ch_66.
      int64_t deadline = kT + 1 + (69 - i) / 2;
      order.emplace_back(deadline, id);
      if (auto r = SetChallenge(keeper_, ctx, challenge(id, deadline)); !r) return r;
    }
    return {};
  });
  std::sort(order.begin(), order.end());
  services_.calls.clear();
  // The latest deadline is kT + 35, so all 70 are overdue and only the cap limits this block.
  ASSERT_TRUE(block(kT + 100));
  std::vector<std::string> want;
  for (size_t i = 0; i < 64; ++i) want.push_back(order[i].second);
  EXPECT_THAT(expired(), ElementsAreArray(want));
  // 70 - 64 = 6 entries wait for the next block.
  EXPECT_EQ(keysUnder(kChallengeDeadlinePrefix).size(), 6u);

  services_.calls.clear();
  ASSERT_TRUE(block(kT + 105));
  want.clear();
  for (size_t i = 64; i < 70; ++i) want.push_back(order[i].second);
  EXPECT_THAT(expired(), ElementsAreArray(want));
  EXPECT_TRUE(keysUnder(kChallengeDeadlinePrefix).empty());
}

// The challenge expiry runs as an isolated sweep between the permanent subsidies and the probe
// generation: a failure drops its writes, is reported, and the block goes on.
TEST_F(OverdueChallengesTest, AFailingExpiryIsDroppedInItsPlaceAndTheBlockGoesOn) {
  ASSERT_TRUE(block(kT));
  write([&](chain::Context& ctx) -> Result<void> {
    if (auto r = SetChallenge(keeper_, ctx, challenge("ch_a", kT + 1)); !r) return r;
    return SetChallenge(keeper_, ctx, challenge("ch_b", kT + 2));
  });
  // A copy of the hook from SetUp, used for ch_a here and put back for the retry.
  auto closeFirst = services_.onExpireChallenge;
  services_.onExpireChallenge = [&](const chain::Context& ctx, const v1::Challenge& c) {
    // ch_b has the later deadline, so ch_a has already been expired and written when this fails.
    if (c.challenge_id() == "ch_b") return Result<void>(fail(Error("slash record unreadable")));
    return closeFirst(ctx, c);
  };
  services_.calls.clear();
  auto b = block(kT + 10);
  ASSERT_TRUE(b) << b.error().text();
  auto failed = ofType(b->endEvents, "korvel.storage.sweep_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attributes,
            (std::vector<chain::Attribute>{{"sweep", "overdue-challenges"},
                                           {"error", "slash record unreadable"}}));
  // The first expiry's write went with the failed sweep.
  auto view = host_.queryView();
  auto a = keeper_.GetChallenge(view.ctx, "ch_a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->expired());
  std::vector<std::string> want = sweepCalls(kT + 10);
  // Expected calls go in front of the probe generation, which fixes the place of the expiry sweep
  // among the others.
  const auto probes = std::find(want.begin(), want.end(), "sweepRetrievalProbeGen()");
  want.insert(probes, {"expireChallenge(ch_a)", "expireChallenge(ch_b)"});
  EXPECT_THAT(services_.calls, ElementsAreArray(withSolvency(want)));

  // Retried at the next block.
  services_.onExpireChallenge = closeFirst;
  // The index changes were dropped along with the challenge writes, so both entries are still
  // there to be found again.
  ASSERT_TRUE(block(kT + 15));
  auto retried = host_.queryView();
  EXPECT_TRUE(keeper_.GetChallenge(retried.ctx, "ch_b")->expired());
}

// Delete tasks past their deadline expire at most 64 a block.
TEST_F(EndBlockTest, DeleteTaskExpiryTakesAtMost64ABlock) {
  ASSERT_TRUE(block(kT));
  write([&](chain::Context& ctx) -> Result<void> {
    // Deadlines run from kT + 1 to kT + 66, all past at kT + 100, so the cap alone leaves two
    // entries behind.
    for (int i = 0; i < 66; ++i) {
      v1::DeleteTask t;
      t.set_task_id(fmt::format("del_{:02}", i));
      t.set_miner_address(bech(0x11));
      t.set_status(std::string(kDeleteTaskPending));
      t.set_deadline_unix(kT + 1 + i);
      if (auto r = SetDeleteTask(keeper_, ctx, t); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(block(kT + 100));
  EXPECT_EQ(keysUnder(kDeleteTaskDeadlinePrefix).size(), 2u);
  ASSERT_TRUE(block(kT + 105));
  EXPECT_TRUE(keysUnder(kDeleteTaskDeadlinePrefix).empty());
}

TEST_F(OverdueChallengesTest, StaleEntriesAreDroppedWithoutExpiringAnything) {
  ASSERT_TRUE(block(kT));
  write([&](chain::Context& ctx) -> Result<void> {
    // Re-dated: the entry under the first deadline stays behind.
    if (auto r = SetChallenge(keeper_, ctx, challenge("ch_redated", kT + 10)); !r) return r;
    // Both the old entry at kT + 10 and the new one at kT + 1000 now exist for the same challenge.
    if (auto r = SetChallenge(keeper_, ctx, challenge("ch_redated", kT + 1000)); !r) return r;
    // An entry whose challenge is gone.
    keeper_.store(ctx).set(challengeDeadlineKey(kT + 10, "ch_gone"), toBytes("ch_gone"));
    // A malformed key under the prefix is passed over and stays.
    keeper_.store(ctx).set(Bytes{kChallengeDeadlinePrefix, 1, 2}, Bytes{});
    return {};
  });
  services_.calls.clear();
  ASSERT_TRUE(block(kT + 20));
  EXPECT_TRUE(expired().empty());
  // Both entries at kT + 10 are gone. What remains is the one for the new deadline, not yet due,
  // and the malformed key.
  EXPECT_THAT(keysUnder(kChallengeDeadlinePrefix),
              ElementsAre(hexEncode(challengeDeadlineKey(kT + 1000, "ch_redated")),
                          hexEncode(Bytes{kChallengeDeadlinePrefix, 1, 2})));
  // Due at its new deadline, it expires then.
  ASSERT_TRUE(block(kT + 1000));
  // The calls were not cleared since the block at kT + 20, so a single id here means one expiry
  // over both blocks.
  EXPECT_THAT(expired(), ElementsAre("ch_redated"));
}

}  // namespace
}  // namespace korvel::storage::testing
