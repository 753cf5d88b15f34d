/*
 * Checks what closing an unanswered challenge does to the challenge, the miner, the compensation
 * pool, the events and the repair trigger. The fixture stores a challenge, wipes the events and
 * calls recorded so far and runs expireChallenge, so the assertions see one expiry alone. Tables
 * cover the voided cases, the edges of the degrade window and the slash amounts; the last table
 * calls slashMinerForProofFailure directly on an in-memory miner. Expected numbers build on a
 * stake of 5000 and a pool of 7: a 1% slash takes 50 and leaves 4950 and 57.
 */
#include "x/storage/keeper/supervision/challenge_expiry.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "x/storage/keeper/supervision/proof_fixture.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using testing::bech;
using Attrs = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kWindow = 43200;  // 60 s epochs x 720 failed epochs

class ExpiryTest : public testing::ProofTest {
 protected:
  ExpiryTest() {
    // The correlation_key expected in proof_failure events is this endpoint's host, without scheme
    // and port.
    editMiner(address_, [](v1::Miner& m) { m.set_endpoint("https://miner-host.example:8443"); });
    v1::RewardPools pools;
    // A pool that starts at 7 tells adding from overwriting: after a slash of 50 it must read 57,
    // not 50.
    pools.set_slashed_compensation("7");
    auto r = k().SetRewardPools(ctx(), pools);
    EXPECT_TRUE(r) << r.error().text();
    clearEvents();
  }
  // Stores the challenge open and expires it.
  Result<void> expire(const v1::Challenge& c) {
    // The stored copy is the one the tests read back as expired; c itself is const and does not
    // change.
    putChallenge(c);
    // Cleared after the store write and right before the call, so event counts and repair calls
    // belong to this expiry even when a test loops.
    clearEvents();
    rs_.calls.clear();
    return expireChallenge(k(), ctx(), c);
  }
  // A failed ASSERT in a void helper leaves only the helper, so the calling test still goes on to
  // its own checks.
  void expireOk(const v1::Challenge& c) {
    auto r = expire(c);
    ASSERT_TRUE(r) << r.error().text();
  }
  // The text recorded for one trigger. It contains the time, so a match also proves which time was
  // passed on.
  std::string repairCall(const std::string& id) {
    return "maybeScheduleRepair(" + id + ", " + std::to_string(now()) + ")";
  }
  std::string pool() { return k().GetRewardPools(ctx())->slashed_compensation(); }
  // A miner whose failure run began ago seconds before now.
  void failingFor(int64_t ago, std::string_view status = "active", int64_t lastSlashAgo = -1) {
    editMiner(address_, [&](v1::Miner& m) {
      m.set_status(std::string(status));
      m.set_failed_since_unix(now() - ago);
      // Four failures so far, so the expiry under test brings the count to 5.
      m.set_consecutive_failures(4);
      // A stored 0 stands for never slashed. A negative argument selects it, while an argument of
      // 0 would mean a slash at this very second.
      m.set_last_slash_at_unix(lastSlashAgo < 0 ? 0 : now() - lastSlashAgo);
    });
  }
};

// One way for a challenge to lose its grounds. setup stores what the case needs and returns the
// challenge itself unstored, because expire stores it; reason is the text expected in the event.
struct VoidCase {
  const char* name;
  std::function<v1::Challenge(ExpiryTest&)> setup;
  const char* reason;
};
void PrintTo(const VoidCase& c, std::ostream* os) { *os << c.name; }

class VoidTest : public ExpiryTest, public ::testing::WithParamInterface<VoidCase> {
 public:
  static std::vector<VoidCase> cases() {
    return {
        {"SlotHeldByAnotherMiner",
         [](ExpiryTest& base) {
           // The fixture's protected members can be reached from here only through a VoidTest, so
           // the reference is cast down; the test passes *this, which is one.
           auto& t = static_cast<VoidTest&>(base);
           t.putMiner(testing::activeMiner(bech(0x33)));
           // Shard 1's receipt belongs to the second miner while the challenge still names
           // address_, so the shard was handed over, not lost.
           t.append(testing::receiptOf(kIntent, 0, 1, bech(0x33), "hash-1", 10));
           v1::Challenge c = t.challenge("ch_moved");
           c.set_shard_index(1);
           return c;
         },
         "receipt_reassigned"},
        {"ReceiptAndIntentGone",
         [](ExpiryTest& base) {
           auto& t = static_cast<VoidTest&>(base);
           v1::Challenge c = t.challenge("ch_gone");
           // With neither a receipt nor an intent under this id, nothing shows that the miner
           // still owes a proof.
           c.set_intent_id("intent_never_stored");
           return c;
         },
         "missing_receipt"},
        {"ReceiptGoneIntentNoLongerRewarded",
         [](ExpiryTest& base) {
           auto& t = static_cast<VoidTest&>(base);
           v1::Intent i = testing::paidIntent("intent_ended", bech(9));
           // Here the intent is stored but has expired. With no receipt for it either, the outcome
           // is the same missing_receipt.
           i.set_storage_status("expired");
           t.putIntent(i);
           v1::Challenge c = t.challenge("ch_ended");
           c.set_intent_id("intent_ended");
           return c;
         },
         "missing_receipt"},
    };
  }
};

TEST_P(VoidTest, VoidedWithoutPenaltyOrRepair) {
  const VoidCase& vc = GetParam();
  // The run is exactly as long as the window, so an ordinary failure would slash and degrade here.
  // An unchanged record therefore proves that voiding bypasses both.
  failingFor(kWindow);
  const v1::Challenge c = vc.setup(*this);
  // Taken after setup and compared as bytes, which also catches changes in fields this test does
  // not name.
  const std::string before = miner(address_).SerializeAsString();
  expireOk(c);

  EXPECT_EQ(miner(address_).SerializeAsString(), before);
  EXPECT_TRUE(rs_.calls.empty());
  EXPECT_TRUE(k().GetChallenge(ctx(), c.challenge_id())->expired());
  auto events = storageEvents();
  ASSERT_EQ(events.size(), 1u);
  // Both reasons share one event type; only the reason attribute tells them apart.
  EXPECT_EQ(events[0].type, "korvel.storage.challenge_voided_missing_receipt");
  EXPECT_EQ(attrs(events[0]), (Attrs{{"challenge_id", c.challenge_id()},
                                     {"intent_id", c.intent_id()},
                                     {"miner", address_},
                                     {"reason", vc.reason}}));
}

INSTANTIATE_TEST_SUITE_P(Reasons, VoidTest, ::testing::ValuesIn(VoidTest::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExpiryTest, CountsAFailureWhenTheSlotStillRewards) {
  // Slot 0 holds this miner's receipt; slot 5 has none while the intent is still rewarded.
  for (int32_t shard : {0, 5}) {
    SCOPED_TRACE(shard);
    // Reset in each round, because the first expiry would otherwise hand its counts and its run
    // start to the second.
    editMiner(address_, [](v1::Miner& m) {
      m.set_proof_failure(2);
      m.set_consecutive_failures(0);
      m.set_proof_success_streak(6);
      m.set_failed_since_unix(0);
      m.set_capacity_penalty_bytes(5);
    });
    const std::string id = "ch_slot" + std::to_string(shard);
    v1::Challenge c = challenge(id);
    c.set_shard_index(shard);
    expireOk(c);

    const v1::Miner m = miner(address_);
    EXPECT_EQ(m.proof_failure(), 3u);
    EXPECT_EQ(m.consecutive_failures(), 1u);
    EXPECT_EQ(m.proof_success_streak(), 0u);
    // The penalty is added to what was there: 5 + 10000.
    EXPECT_EQ(m.capacity_penalty_bytes(), 10005u);
    // A stored start of 0 means no run is open, so this failure opens one at now. A run of zero
    // seconds is far from the window, hence the untouched status and stake.
    EXPECT_EQ(m.failed_since_unix(), now());
    EXPECT_EQ(m.status(), "active");
    EXPECT_EQ(m.stake(), std::to_string(kStake));
    EXPECT_TRUE(k().GetChallenge(ctx(), id)->expired());

    auto events = storageEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "korvel.storage.proof_failure");
    EXPECT_EQ(attrs(events[0]), (Attrs{{"challenge_id", id},
                                       {"intent_id", kIntent},
                                       {"miner", address_},
                                       {"consecutive_failures", "1"},
                                       {"failed_since_unix", std::to_string(now())},
                                       {"correlation_key", "miner-host.example"}}));
    EXPECT_EQ(rs_.calls, (std::vector<std::string>{repairCall(id)}));
  }
}

TEST_F(ExpiryTest, ARunKeepsItsStartAndThePenaltySaturates) {
  editMiner(address_, [&](v1::Miner& m) {
    // The run began 10 seconds ago. If a later failure moved the start forward, the window would
    // never run out for a miner that keeps failing.
    m.set_failed_since_unix(now() - 10);
    // Three below the top of uint64, so a plain addition would wrap round to a small penalty; the
    // sum has to stop at the maximum.
    m.set_capacity_penalty_bytes(~uint64_t{0} - 3);
  });
  expireOk(challenge("ch_run"));
  EXPECT_EQ(miner(address_).failed_since_unix(), now() - 10);
  EXPECT_EQ(miner(address_).capacity_penalty_bytes(), ~uint64_t{0});
}

TEST_F(ExpiryTest, AMissingMinerStillReachesTheRepairTrigger) {
  // Only the miner record goes. There is nobody left to charge, so no proof_failure event appears,
  // yet the shard may still need repair.
  kv().remove(minerKey(address_));
  expireOk(challenge("ch_nominer"));
  EXPECT_TRUE(storageEvents().empty());
  EXPECT_EQ(rs_.calls, (std::vector<std::string>{repairCall("ch_nominer")}));
  // The failure path must not bring the record back as an empty miner.
  EXPECT_FALSE(k().GetMiner(ctx(), address_));
}

// params edits the stored parameters before the run; null leaves them as they are. failedAgo is
// the age of the failure run and lastSlashAgo that of the last slash, both in seconds.
struct WindowCase {
  const char* name;
  std::function<void(v1::Params&)> params;
  std::string status;
  int64_t failedAgo;
  int64_t lastSlashAgo;  // -1: never slashed
  bool slashed;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class DegradeWindowTest : public ExpiryTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(DegradeWindowTest, SlashedOnceTheWindowHasRunOut) {
  const WindowCase& w = GetParam();
  // These edits go to the store, since expireChallenge takes no parameters argument;
  // ProofSlashTest passes its own in instead.
  if (w.params) setParam(w.params);
  failingFor(w.failedAgo, w.status, w.lastSlashAgo);
  // Read after failingFor, so cases without a slash compare against the slash time that helper
  // stored.
  const v1::Miner before = miner(address_);
  expireOk(challenge("ch_window"));

  const v1::Miner m = miner(address_);
  EXPECT_EQ(m.stake(), w.slashed ? "4950" : "5000");
  // A slash degrades an active miner; a degraded one stays degraded with or without a slash.
  EXPECT_EQ(m.status(), w.slashed || w.status == "degraded" ? "degraded" : "active");
  EXPECT_EQ(m.last_slash_at_unix(), w.slashed ? now() : before.last_slash_at_unix());
  EXPECT_EQ(eventsOf("korvel.storage.miner_slashed").size(), w.slashed ? 1u : 0u);
  EXPECT_EQ(pool(), w.slashed ? "57" : "7");
}

// The window is epoch length times failed epochs, and its end is inclusive: a run of 43200 seconds
// is slashed, one of 43199 is not. In ActiveSlashedMeanwhile the last slash is 43199 seconds old,
// well past the 3600-second cooldown, so nothing holds the new slash back.
INSTANTIATE_TEST_SUITE_P(
    Edges, DegradeWindowTest,
    ::testing::Values(
        WindowCase{"OneSecondShort", nullptr, "active", kWindow - 1, -1, false},
        WindowCase{"Exactly", nullptr, "active", kWindow, -1, true},
        WindowCase{"Later", nullptr, "active", kWindow + 5000, -1, true},
        WindowCase{"ZeroEpochCountsAsSixtySeconds",
                   [](v1::Params& p) { p.set_epoch_interval_seconds(0); }, "active", kWindow, -1,
                   true},
        WindowCase{"ShortEpochsShort",
                   [](v1::Params& p) {
                     // Epochs of 10 s x 5 failed epochs make a window of 50 seconds, so a run of
                     // 49 is one short.
                     p.set_epoch_interval_seconds(10);
                     p.set_degrade_after_failed_epochs(5);
                   },
                   "active", 49, -1, false},
        WindowCase{"ShortEpochsOut",
                   [](v1::Params& p) {
                     // The same window of 50 seconds, now just run out.
                     p.set_epoch_interval_seconds(10);
                     p.set_degrade_after_failed_epochs(5);
                   },
                   "active", 50, -1, true},
        // A degraded miner's window restarts at its last slash.
        WindowCase{"DegradedSinceLastSlashShort", nullptr, "degraded", 100000, kWindow - 1, false},
        WindowCase{"DegradedSinceLastSlashOut", nullptr, "degraded", 100000, kWindow, true},
        // An active miner's run is measured from its start, whatever slashed it since.
        WindowCase{"ActiveSlashedMeanwhile", nullptr, "active", 100000, kWindow - 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExpiryTest, SlashEventAndRecords) {
  failingFor(kWindow);
  // An earlier total shows that the slash is added to it: 3 + 50 = 53.
  editMiner(address_, [](v1::Miner& m) { m.set_total_slashed("3"); });
  expireOk(challenge("ch_slash"));

  const v1::Miner m = miner(address_);
  EXPECT_EQ(m.stake(), "4950");
  EXPECT_EQ(m.total_slashed(), "53");
  EXPECT_EQ(m.last_slash_at_unix(), now());
  EXPECT_EQ(m.status(), "degraded");
  EXPECT_EQ(m.consecutive_failures(), 5u);

  auto events = storageEvents();
  // The slash is settled before the failure is announced, so the two events come in a fixed order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "korvel.storage.miner_slashed");
  // The amounts have to agree with each other: 0 from vesting and 50 from stake make up the 50
  // taken, and 5000 - 50 leaves 4950.
  EXPECT_EQ(attrs(events[0]), (Attrs{{"miner", address_},
                                     {"amount_wei", "50"},
                                     {"from_vesting_wei", "0"},
                                     {"from_stake_wei", "50"},
                                     {"stake_after_wei", "4950"},
                                     {"compensation_pool_wei", "57"},
                                     {"consecutive_failures", "5"},
                                     {"below_min_stake", "false"}}));
  EXPECT_EQ(events[1].type, "korvel.storage.proof_failure");
  EXPECT_EQ(rs_.calls, (std::vector<std::string>{repairCall("ch_slash")}));
}

TEST_F(ExpiryTest, CooldownSkipsTheSlashButNotTheDegrade) {
  // One second short of the 3600-second cooldown. The miner is active, so its window counts from
  // the start of the run and has run out; the cooldown alone stops the slash.
  failingFor(kWindow, "active", 3599);
  expireOk(challenge("ch_cool"));

  const v1::Miner m = miner(address_);
  EXPECT_EQ(m.stake(), "5000");
  // A skipped slash must not refresh this time, or repeated failures would keep pushing the end of
  // the cooldown away.
  EXPECT_EQ(m.last_slash_at_unix(), now() - 3599);
  EXPECT_EQ(m.status(), "degraded");
  EXPECT_EQ(pool(), "7");
  auto events = storageEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(attrs(events[0]), (Attrs{{"miner", address_},
                                     {"reason", "cooldown"},
                                     {"last_slash_at_unix", std::to_string(now() - 3599)},
                                     {"cooldown_seconds", "3600"}}));
  EXPECT_EQ(events[0].type, "korvel.storage.miner_slash_skipped");
  EXPECT_EQ(events[1].type, "korvel.storage.proof_failure");
}

TEST_F(ExpiryTest, AFailingSlashIsLoggedAndTheExpiryGoesOn) {
  failingFor(kWindow);
  // Bytes that do not parse as reward pools, so the pool read inside the slash fails.
  kv().set(singletonKey(kRewardPoolsKey), Bytes{0xff, 0xff, 0xff});
  // The same read is made here to learn the error text. The logs are cleared after it, so the
  // single record expected below comes from the expiry.
  const std::string readError = k().GetRewardPools(ctx()).error().text();
  host_.logs().clear();
  expireOk(challenge("ch_broken"));

  const v1::Miner m = miner(address_);
  // Nothing of the failed slash may stick: stake, slash time and total stay as they were, while
  // the degrade and the failure count still go through.
  EXPECT_EQ(m.stake(), "5000");
  EXPECT_EQ(m.last_slash_at_unix(), 0);
  EXPECT_EQ(m.total_slashed(), "0");
  EXPECT_EQ(m.status(), "degraded");
  EXPECT_EQ(m.consecutive_failures(), 5u);

  auto events = storageEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "korvel.storage.miner_slash_failed");
  EXPECT_EQ(attrs(events[0]), (Attrs{{"miner", address_}, {"error", readError}}));
  EXPECT_EQ(events[1].type, "korvel.storage.proof_failure");
  EXPECT_EQ(rs_.calls, (std::vector<std::string>{repairCall("ch_broken")}));

  auto logs = host_.logs().records();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, chain::LogLevel::Error);
  EXPECT_EQ(logs[0].message, "proof-failure slash failed");
  EXPECT_EQ(logs[0].fields,
            (Attrs{{"module", "x/storage"}, {"miner", address_}, {"err", readError}}));
}

TEST_F(ExpiryTest, AMinerOnItsWayOutKeepsItsStatus) {
  // Status before and after the expiry. Only active changes; exiting and exited miners still pay
  // the slash and collect the failure.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"active", "degraded"},
      {"degraded", "degraded"},
      {"exiting", "exiting"},
      {"exited", "exited"},
  };
  for (const auto& [status, after] : cases) {
    SCOPED_TRACE(status);
    // The previous round took 50, so the stake is refilled to make 4950 the right answer in each
    // round.
    editMiner(address_, [](v1::Miner& m) { m.set_stake("5000"); });
    // This also sets the last slash back to never. The previous round stored now, which would put
    // this one inside the cooldown.
    failingFor(2 * kWindow, status, -1);
    expireOk(challenge("ch_exit_" + status));

    const v1::Miner m = miner(address_);
    EXPECT_EQ(m.status(), after);
    EXPECT_EQ(m.stake(), "4950");
    EXPECT_EQ(m.consecutive_failures(), 5u);
    EXPECT_EQ(eventsOf("korvel.storage.miner_slashed").size(), 1u);
    EXPECT_EQ(eventsOf("korvel.storage.proof_failure").size(), 1u);
  }
}

TEST_F(ExpiryTest, TheRepairTriggerRunsLastAndItsErrorIsReturned) {
  bool sawFailure = false;
  // Looks at the store from inside the repair call: the failure count, the event and the closed
  // challenge must all be there already.
  rs_.script["maybeScheduleRepair"] = [&](const chain::Context& c) -> Result<void> {
    auto m = k().GetMiner(c, address_);
    sawFailure = m && m->proof_failure() == 1 &&
                 !eventsOf("korvel.storage.proof_failure").empty() &&
                 k().GetChallenge(c, "ch_last")->expired();
    // The error must reach the caller unchanged, with no text wrapped around it.
    return fail(Error("repair counter unreadable"));
  };
  auto r = expire(challenge("ch_last"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "repair counter unreadable");
  EXPECT_TRUE(sawFailure);

  // A copy of the keeper without services. It calls expireChallenge itself, because the expire
  // helper works on k().
  Keeper bare = k();
  bare.SetNeighbourServices({});
  v1::Challenge c = challenge("ch_unwired");
  putChallenge(c);
  auto unwired = expireChallenge(bare, ctx(), c);
  ASSERT_FALSE(unwired);
  // Unwired services are reported as an error; the trigger is not skipped silently.
  EXPECT_EQ(unwired.error().text(), "storage keeper: repair services are not wired");
}

TEST_F(ExpiryTest, ARetrievalProbeCountsAsAMissNotAFailure) {
  editMiner(address_, [](v1::Miner& m) { m.set_proof_success(1); });
  v1::Epoch epoch;
  epoch.set_epoch_id("epoch_9");
  // The miss is filed under this index, so retrieval_judge_epoch has to become 9.
  epoch.set_index(9);
  ASSERT_TRUE(SetEpochState(k(), ctx(), epoch));
  const v1::Miner before = miner(address_);
  v1::Challenge probe = asProbe(challenge("rp_0000000000000001"));
  expireOk(probe);

  v1::Miner m = miner(address_);
  EXPECT_EQ(m.retrieval_window_missed(), 1u);
  EXPECT_EQ(m.retrieval_judge_epoch(), 9u);
  // With the two expected changes put back to 0, equal bytes prove that no other field moved, the
  // proof failure count included.
  m.set_retrieval_window_missed(0);
  m.set_retrieval_judge_epoch(0);
  EXPECT_EQ(m.SerializeAsString(), before.SerializeAsString());
  EXPECT_TRUE(rs_.calls.empty());
  EXPECT_TRUE(storageEvents().empty());
  EXPECT_TRUE(k().GetChallenge(ctx(), probe.challenge_id())->expired());
}

TEST_F(ExpiryTest, OnDemandExpiry) {
  v1::MsgExpireChallenge msg;
  msg.set_authority(bech(0x01));
  msg.set_challenge_id("ch_demand");
  // The challenge is not stored yet either, so getting the signer error shows that the authority
  // is checked before the lookup.
  auto wrongAuthority = ExpireChallenge(k(), ctx(), msg);
  ASSERT_FALSE(wrongAuthority);
  EXPECT_EQ(wrongAuthority.error().text(),
            "expected gov account as only signer for proposal message");
  EXPECT_TRUE(wrongAuthority.error().is(ErrInvalidSigner));

  msg.set_authority(k().Authority());
  auto unknown = ExpireChallenge(k(), ctx(), msg);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "challenge not found: invalid request");

  // The deadline is not consulted.
  v1::Challenge c = challenge("ch_demand");
  c.set_deadline_unix(now() + 10000);
  putChallenge(c);
  rs_.calls.clear();
  // Goes through the exported twin, so this test covers both entry points.
  auto r = ExpireChallengeAs(k(), ctx(), msg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->challenge_id(), "ch_demand");
  EXPECT_EQ(r->miner_address(), address_);
  EXPECT_TRUE(k().GetChallenge(ctx(), "ch_demand")->expired());
  EXPECT_EQ(miner(address_).proof_failure(), 1u);
  EXPECT_EQ(rs_.calls, (std::vector<std::string>{repairCall("ch_demand")}));

  // A closed challenge is left as it is, and the call succeeds.
  clearEvents();
  rs_.calls.clear();
  // Compared after the second call: closing a closed challenge must not count a second failure or
  // write anything else.
  const auto before = dump();
  auto again = ExpireChallenge(k(), ctx(), msg);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->challenge_id(), "ch_demand");
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(storageEvents().empty());
  EXPECT_TRUE(rs_.calls.empty());
}

// stake, amount and stakeAfter are wei as decimal text. belowMinStake is compared only when
// something was taken.
struct SlashCase {
  const char* name;
  std::function<void(v1::Params&)> params;
  const char* stake;     // "" absent
  int64_t lastSlashAgo;  // -1: never
  const char* amount;
  const char* stakeAfter;
  const char* event;  // "" none
  const char* belowMinStake;
};
void PrintTo(const SlashCase& c, std::ostream* os) { *os << c.name; }

class ProofSlashTest : public ExpiryTest, public ::testing::WithParamInterface<SlashCase> {};

TEST_P(ProofSlashTest, AmountAndEffect) {
  const SlashCase& s = GetParam();
  auto p = k().GetParams(ctx());
  ASSERT_TRUE(p);
  // Edits the local copy only, which is enough because the slash gets its parameters as an
  // argument.
  if (s.params) s.params(*p);
  v1::Miner m = miner(address_);
  m.set_stake(s.stake);
  m.set_last_slash_at_unix(s.lastSlashAgo < 0 ? 0 : now() - s.lastSlashAgo);
  const int64_t lastBefore = m.last_slash_at_unix();

  // The miner is changed in place and not stored, so the checks read m, while the pool is read
  // back from the store.
  auto amount = slashMinerForProofFailure(k(), ctx(), m, now(), *p);
  ASSERT_TRUE(amount) << amount.error().text();
  EXPECT_EQ(amount->toString(), s.amount);
  EXPECT_EQ(m.stake(), s.stakeAfter);
  const bool took = std::string(s.amount) != "0";
  // A zero amount must leave the slash time alone, or it would start a cooldown for a slash that
  // never happened.
  EXPECT_EQ(m.last_slash_at_unix(), took ? now() : lastBefore);
  // The stored record carries an absent total as "0".
  EXPECT_EQ(m.total_slashed(), took ? s.amount : "0");
  // What leaves the stake arrives in the pool: 7 + 225 = 232 in the 20% case.
  EXPECT_EQ(pool(),
            took ? (math::Int(7) + math::Int::fromString(s.amount).value()).toString() : "7");
  auto events = storageEvents();
  if (std::string(s.event).empty()) {
    EXPECT_TRUE(events.empty());
  } else {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, s.event);
    if (took) {
      // below_min_stake is the last attribute of the slash event, hence back().
      EXPECT_EQ(events[0].attributes.back().value, s.belowMinStake);
    }
  }
}

// Of 5000, 1% is 50. Of 50, 1% rounds down to nothing and is raised to 1. Of 1125, 20% is 225, and
// the 900 left are not yet below the minimum. An absent stake stays absent and is not rewritten as
// 0. The cooldown is over at exactly 3600 seconds.
INSTANTIATE_TEST_SUITE_P(
    Rule, ProofSlashTest,
    ::testing::Values(SlashCase{"OnePercent", nullptr, "5000", -1, "50", "4950",
                                "korvel.storage.miner_slashed", "false"},
                      SlashCase{"FiftyWeiLoseTheMinimumOfOne", nullptr, "50", -1, "1", "49",
                                "korvel.storage.miner_slashed", "true"},
                      SlashCase{"DownToTheFloorIsStillMet",
                                [](v1::Params& p) { p.set_proof_failure_slash_bps(2000); }, "1125",
                                -1, "225", "900", "korvel.storage.miner_slashed", "false"},
                      SlashCase{"CappedShare",
                                [](v1::Params& p) {
                                  // The rate asks for half, 2500 of 5000, but the cap of 10% holds
                                  // it to 500.
                                  p.set_proof_failure_slash_bps(5000);
                                  p.set_proof_failure_slash_cap_bps(1000);
                                },
                                "5000", -1, "500", "4500", "korvel.storage.miner_slashed", "false"},
                      SlashCase{"ZeroRate", [](v1::Params& p) { p.set_proof_failure_slash_bps(0); },
                                "5000", -1, "0", "5000", "", ""},
                      SlashCase{"NoStake", nullptr, "", -1, "0", "", "", ""},
                      SlashCase{"ZeroStake", nullptr, "0", -1, "0", "0", "", ""},
                      SlashCase{"InsideTheCooldown", nullptr, "5000", 3599, "0", "5000",
                                "korvel.storage.miner_slash_skipped", ""},
                      SlashCase{"CooldownOver", nullptr, "5000", 3600, "50", "4950",
                                "korvel.storage.miner_slashed", "false"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::storage
