#include "x/storage/keeper/repair/repair_claim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/repair/maintenance_precheck.h"
#include "x/storage/keeper/repair/repair_fixture.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/keeper/supervision/challenge_seed.h"

namespace korvel::storage::testing {
namespace {

using ::testing::HasSubstr;

class ClaimRepairTest : public RepairTest {
 protected:
  ClaimRepairTest() {
    deal("i1", {bech(1), bech(2), bech(3), bech(4), bech(5), bech(6)});
    for (uint8_t m = 1; m <= 9; ++m) putMiner(eligibleMiner(bech(m), kNow));
  }
  Result<v1::MsgClaimRepairResponse> claim(const std::string& taskId, const std::string& by) {
    v1::MsgClaimRepair m;
    m.set_signer(by);
    m.set_task_id(taskId);
    return ClaimRepair(k(), ctx(), m);
  }
  void expectRefused(const std::string& taskId, const std::string& by, std::string_view want) {
    auto r = claim(taskId, by);
    ASSERT_FALSE(r) << taskId;
    EXPECT_THAT(r.error().text(), HasSubstr(std::string(want)));
  }
};

TEST_F(ClaimRepairTest, ClaimSetsTheWindowAndDrawsALeaf) {
  v1::RepairTask t = taskOf("i1", 0, kRepairProofTimeout, kRepairPending);
  t.set_shard_size(2500);
  putTask(t);
  auto r = claim(t.task_id(), bech(7));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->deadline_unix(), kNow + 3600);
  v1::RepairTask claimed = task(t.task_id());
  EXPECT_EQ(claimed.status(), "claimed");
  EXPECT_EQ(claimed.proof_leaf_size(), 1024);  // from the slot's receipt
  const uint64_t seed = hashStringSeed(fmt::format("i1:0:0|{}|{}", bech(7), kNow + 3600));
  EXPECT_EQ(claimed.proof_leaf_index(), static_cast<int32_t>(mixSeed(seed, 0, "repair-proof") % 3));
  EXPECT_THAT(deadlineEntries(), ::testing::ElementsAre(std::pair{kNow + 3600, "i1:0:0"}));
  ASSERT_EQ(events("korvel.storage.claim_repair").size(), 1u);
  ASSERT_EQ(events("korvel.storage.repair_task_claimed").size(), 1u);
  // The present holder may claim a repair task that is not a drain task.
  advanceTo(kNow + 3601);
  ASSERT_TRUE(claim(t.task_id(), bech(1)));
}

TEST_F(ClaimRepairTest, SeedReadsTheHexCharacters) {
  // HashBytes("abc") starts "ba7816bf": the codes of those characters, not the digest bytes.
  EXPECT_EQ(hashStringSeed("abc"), 0x6261373831366266ull);
}

TEST_F(ClaimRepairTest, NegativeSegmentMixesInSignExtended) {
  v1::RepairTask t = taskOf("i1", 0, kRepairProofTimeout, kRepairPending);
  t.set_task_id("i1:-1:0");
  t.set_segment_index(-1);
  t.set_shard_size(10 * 1024);
  t.set_proof_leaf_size(1024);
  t.set_assignee("");
  t.set_claim_deadline_unix(kNow + 3600);
  t.set_assignee(bech(7));
  drawRepairProofLeaf(k(), ctx(), t);
  const uint64_t seed = hashStringSeed(fmt::format("i1:-1:0|{}|{}", bech(7), kNow + 3600));
  EXPECT_EQ(t.proof_leaf_index(),
            static_cast<int32_t>(mixSeed(seed, 18446744073709551615ull, "repair-proof") % 10));
}

TEST_F(ClaimRepairTest, ClaimRefusals) {
  v1::RepairTask expired = taskOf("i1", 0, kRepairProofTimeout, kRepairExpired);
  putTask(expired);
  v1::RepairTask completed = taskOf("i1", 1, kRepairProofTimeout, kRepairCompleted);
  putTask(completed);
  v1::RepairTask overdue = taskOf("i1", 2, kRepairProofTimeout, kRepairPending);
  overdue.set_deadline_unix(kNow - 1);
  putTask(overdue);
  v1::RepairTask held = taskOf("i1", 3, kRepairProofTimeout, kRepairClaimed);
  held.set_assignee(bech(8));
  held.set_claim_deadline_unix(kNow);
  putTask(held);
  v1::RepairTask lapsed = taskOf("i1", 4, kRepairProofTimeout, kRepairPending);
  lapsed.set_assignee(bech(7));
  putTask(lapsed);

  expectRefused("i1:0:0", bech(0x44), "not registered: miner not found");
  expectRefused("nope", bech(7), "repair task nope not found");
  expectRefused("i1:0:0", bech(7), "repair task expired");
  expectRefused("i1:0:1", bech(7), "repair task already completed");
  expectRefused("i1:0:2", bech(7), "repair task deadline passed");
  expectRefused("i1:0:3", bech(7), fmt::format("repair task claimed by {}", bech(8)));
  expectRefused("i1:0:4", bech(7), "you already let this repair task's claim lapse");
  // A claim whose window passed but which the sweep has not reopened yet goes to another miner.
  advanceTo(kNow + 1);
  ASSERT_TRUE(claim("i1:0:3", bech(7)));
}

TEST_F(ClaimRepairTest, DrainClaimRules) {
  // Shards 0..5 sit with miners 1..6; shard 0 is being handed over by miner 1.
  v1::RepairTask t = taskOf("i1", 0, kReasonMinerDrain, kRepairPending);
  t.set_drain_miner_address(bech(1));
  t.set_shard_size(2500);
  putTask(t);
  v1::Miner draining = eligibleMiner(bech(8), kNow);
  draining.mutable_drain()->set_active(true);
  putMiner(draining);
  v1::Miner stale = eligibleMiner(bech(9), kNow);
  stale.set_last_announced_at_unix(kNow - 5000);
  putMiner(stale);
  v1::Miner full = eligibleMiner(bech(10), kNow);
  full.set_capacity_bytes(100);
  putMiner(full);

  expectRefused(t.task_id(), bech(1), "drain miner cannot claim its own migration");
  expectRefused(t.task_id(), bech(8), "a draining miner cannot take new shards");
  expectRefused(t.task_id(), bech(9), "miner is not eligible for assignments");
  expectRefused(t.task_id(), bech(10), "miner has no free capacity for this shard");
  // Miner 2 already holds shard 1; give it shard 2 too: a third would pass the cap.
  v1::MinerReceipt r = receiptOf("i1", 0, 2, bech(2), "x", 2500);
  append(r);
  expectRefused(t.task_id(), bech(2), "claimant would hold 3 shards in segment 0 (cap 2)");
  ASSERT_TRUE(claim(t.task_id(), bech(7)));
}

// A slot handed to a miner that challenges no longer draw would go unproven, and the claim
// and its completion would travel fee-free.
TEST_F(ClaimRepairTest, RepairClaimNeedsAMinerThatChallengesDraw) {
  const struct {
    std::string_view status;
    bool allowed;
  } cases[] = {{kMinerActive, true},
               {kMinerDegraded, true},
               {kMinerExiting, false},
               {kMinerExited, false}};
  int32_t shard = 0;
  for (const auto& c : cases) {
    v1::RepairTask t = taskOf("i1", shard++, kRepairProofTimeout, kRepairPending);
    putTask(t);
    v1::Miner m = eligibleMiner(bech(7), kNow);
    m.set_status(std::string(c.status));
    putMiner(m);
    EXPECT_EQ(RepairClaimExemptPrecheck(k(), ctx(), t.task_id(), bech(7)), c.allowed) << c.status;
    auto r = claim(t.task_id(), bech(7));
    ASSERT_EQ(r.has_value(), c.allowed) << c.status;
    if (!c.allowed) {
      EXPECT_TRUE(r.error().is(ErrInvalidMinerState)) << c.status;
      EXPECT_EQ(r.error().text(),
                fmt::format("a miner with status {} cannot take repairs: miner is not in a valid "
                            "state for this operation",
                            c.status));
      EXPECT_EQ(task(t.task_id()).status(), "pending");
    }
  }
}

// Each claim of one segment must leave room for the claimant's other open claims there, or
// the later completions break the cap and are released while the drain waits.
TEST_F(ClaimRepairTest, DrainClaimsCountTheClaimantsOpenClaimsOfTheSegment) {
  deal("i3", {bech(1), bech(1), bech(7), bech(3), bech(4), bech(5)});
  for (int32_t shard : {0, 1}) {
    v1::RepairTask t = taskOf("i3", shard, kReasonMinerDrain, kRepairPending);
    t.set_drain_miner_address(bech(1));
    putTask(t);
  }
  ASSERT_TRUE(claim("i3:0:0", bech(7)));
  expectRefused("i3:0:1", bech(7), "claimant would hold 3 shards in segment 0 (cap 2)");
  EXPECT_EQ(task("i3:0:1").status(), "pending");
  // Another miner's open claim is not the claimant's: miner 8 still fits.
  ASSERT_TRUE(claim("i3:0:1", bech(8)));
}

TEST_F(ClaimRepairTest, DrainSegmentFloorOfThreeMiners) {
  deal("i2", {bech(1), bech(2), bech(2), bech(7), "", ""});
  v1::RepairTask t = taskOf("i2", 0, kReasonMinerDrain, kRepairPending);
  t.set_drain_miner_address(bech(1));
  // With shard 0 moving to miner 7, only miners 2 and 7 would hold the segment.
  auto r = checkDrainSegment(k(), ctx(), bech(7), t);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("segment 0 would drop to 2 distinct miners (floor 3)"));
  EXPECT_TRUE(checkDrainSegment(k(), ctx(), bech(9), t));
}

}  // namespace
}  // namespace korvel::storage::testing
