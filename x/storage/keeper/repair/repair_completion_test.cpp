/*
 * Drives CompleteRepair and verifyRepairPossession from a claimed task to the stored outcome. The
 * fixture stores a 4+2 deal and its miners; a test then stores a task, usually from claimedTask,
 * builds the matching message with proofFor, spoils or varies one side and calls the handler.
 * Results are read back from the places a completion touches: the slot's receipt, the task, pool
 * and vesting amounts, the miner record and the events. Task and message must describe the same
 * bytes unless a mismatch is the point, because the proof is computed over the real shard content.
 */
#include "x/storage/keeper/repair/repair_completion.h"

#include <cctype>
#include <climits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/base64.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/repair/maintenance_precheck.h"
#include "x/storage/keeper/repair/repair_fixture.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/limits.h"

namespace korvel::storage::testing {
namespace {

using ::testing::HasSubstr;

// With 1024-byte leaves this gives three leaves of 1024, 1024 and 2500 - 2048 = 452 bytes. Leaf 2
// is the short one, so drawing it also exercises the length rule for a last leaf.
constexpr int64_t kShard = 2500;

class CompleteRepairTest : public RepairTest {
 protected:
  CompleteRepairTest() {
    // Miners 1 to 6 hold shards 0 to 5. Miners 7 and 8 are put in as eligible too but hold
    // nothing, which leaves 7 free to be the claimant and 8 to be an outsider.
    deal("i1", {bech(1), bech(2), bech(3), bech(4), bech(5), bech(6)}, kShard);
    for (uint8_t m = 1; m <= 8; ++m) putMiner(eligibleMiner(bech(m), kNow));
    v1::RewardPools p;
    p.set_storage_pool_remaining("10000000000000000000");
    setPools(p);
  }
  // Shard 0 claimed by miner 7 with leaf 2 drawn.
  v1::RepairTask claimedTask(std::string_view reason = kRepairProofTimeout,
                             std::string reward = "1000000000000000000") {
    // The task deadline comes from taskOf and lies well after the claim deadline set below, so
    // neither has passed unless a test moves one.
    v1::RepairTask t = taskOf("i1", 0, reason, kRepairClaimed);
    t.set_shard_hash(shardHashOf("i1", 0, kShard));
    t.set_shard_cid("cid-" + t.shard_hash());
    t.set_shard_size(kShard);
    t.set_reward(std::move(reward));
    t.set_assignee(bech(7));
    t.set_claim_deadline_unix(kNow + 3600);
    t.set_proof_leaf_size(1024);
    t.set_proof_leaf_index(2);
    return t;
  }
  // The completion as the daemon builds it: the drawn leaf and its path over the stored bytes.
  v1::MsgCompleteRepair proofFor(const v1::RepairTask& t, int64_t index) {
    // The bytes depend only on the deal id, shard and size, so the root computed here equals the
    // hash on the receipt and on the task.
    const Bytes data = shardBytes("i1", 0, kShard);
    // The index argument picks both the path and the payload, independent of the index drawn on
    // the task. Passing 0 for a task that drew 2 gives an honest proof of the wrong leaf.
    auto proof = BuildMerkleProofForLeaf(data, t.proof_leaf_size(), index);
    EXPECT_TRUE(proof) << proof.error().text();
    const int64_t start = index * t.proof_leaf_size();
    // Uses the true shard size rather than the task's: for index 2 the slice starts at 2048 and is
    // 452 bytes long. A full 1024 bytes would run past the end of the data.
    const int64_t length = ExpectedLeafLength(index, t.proof_leaf_size(), kShard);
    v1::MsgCompleteRepair m;
    m.set_signer(bech(7));
    m.set_task_id(t.task_id());
    m.set_shard_hash(t.shard_hash());
    m.set_shard_cid(t.shard_cid());
    m.set_shard_size(t.shard_size());
    m.set_proof_leaf_index(static_cast<int32_t>(index));
    m.set_proof_leaf_payload_base64(base64Encode(
        BytesView(data).subspan(static_cast<size_t>(start), static_cast<size_t>(length))));
    for (const auto& p : proof->path) m.add_proof_merkle_path(p);
    return m;
  }
};

TEST_F(CompleteRepairTest, LeafLengthAndPathCap) {
  v1::RepairTask t = claimedTask();
  putTask(t);
  v1::MsgCompleteRepair m = proofFor(t, 2);
  // A full-size leaf in place of the short last one. The length is reported ahead of any mismatch
  // with the root.
  m.set_proof_leaf_payload_base64(base64Encode(Bytes(1024, 1)));
  auto wrong = CompleteRepair(k(), ctx(), m);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "sampled leaf is 1024 bytes, want 452: invalid receipt");
  EXPECT_TRUE(wrong.error().is(ErrInvalidReceipt));

  // The payload is correct here and only the path is padded to 21 entries, one above the cap, so
  // the refusal can come from nothing else.
  m = proofFor(t, 2);
  while (m.proof_merkle_path_size() < 21) m.add_proof_merkle_path("00");
  auto longPath = CompleteRepair(k(), ctx(), m);
  ASSERT_FALSE(longPath);
  EXPECT_EQ(longPath.error().text(),
            "proof merkle path has 21 entries, above the 20 cap: invalid receipt");

  // The message's index is not read: the leaf of the drawn index is what counts.
  m = proofFor(t, 0);
  m.set_proof_leaf_index(2);
  auto other = CompleteRepair(k(), ctx(), m);
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().text(), HasSubstr("sampled leaf is 1024 bytes, want 452"));
}

TEST_F(CompleteRepairTest, DaemonProofIsAcceptedAndPaysIntoVesting) {
  v1::RepairTask t = claimedTask();
  putTask(t);
  // Stands for earlier timeouts of this slot. A completion has to delete the key, not just reset
  // its value, so that later timeouts are counted from nothing.
  kv().set(RepairShardFailureKey("i1", 0, 0), Bytes(8, 0));
  const math::Int releasedBefore = TokensReleased(k(), ctx());
  v1::MsgCompleteRepair m = proofFor(t, 2);
  // If this index were read, leaf 0 would have to be 1024 bytes and the 452-byte payload would
  // fail. Acceptance shows that the task's index decides.
  m.set_proof_leaf_index(0);  // ignored
  auto r = CompleteRepair(k(), ctx(), m);
  ASSERT_TRUE(r) << r.error().text();
  // The payment shows up in four places that must agree: released tokens, the vested amount, the
  // miner's repair rewards, and the pool, which falls from 10e18 to 9e18.
  EXPECT_EQ(TokensReleased(k(), ctx()) - releasedBefore, wei("1000000000000000000"));
  EXPECT_EQ(r->status(), "completed");
  EXPECT_EQ(r->reward(), "1000000000000000000");
  EXPECT_EQ(r->receipt_id(), "i1:0:0");
  EXPECT_EQ(vested(bech(7)), wei("1000000000000000000"));
  EXPECT_EQ(amount(pools().storage_pool_remaining()), wei("9000000000000000000"));
  EXPECT_EQ(amount(miner(bech(7)).repair_rewards()), wei("1000000000000000000"));
  auto receipt = k().GetReceipt(ctx(), "i1", 0, 0);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->miner_address(), bech(7));
  EXPECT_EQ(receipt->sector_commitment(), t.shard_hash());
  EXPECT_EQ(receipt->leaf_size(), 1024);
  EXPECT_EQ(task("i1:0:0").status(), "completed");
  EXPECT_FALSE(kv().get(RepairShardFailureKey("i1", 0, 0)));
  // A finished task may not stay in the deadline index, where it would still be found as due.
  EXPECT_TRUE(deadlineEntries().empty());
}

TEST_F(CompleteRepairTest, RewardIsCutToThePool) {
  v1::RewardPools p;
  // The pool holds 0.4e18 against a task reward of 1e18. The repair still completes, pays 0.4e18
  // and leaves the pool at zero; response and event name the amount paid, not the amount promised.
  p.set_storage_pool_remaining("400000000000000000");
  setPools(p);
  v1::RepairTask t = claimedTask();
  putTask(t);
  auto r = CompleteRepair(k(), ctx(), proofFor(t, 2));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reward(), "400000000000000000");
  EXPECT_EQ(amount(pools().storage_pool_remaining()), math::Int());
  auto ev = events("korvel.storage.complete_repair");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(attr(ev[0], "reward"), "400000000000000000");
}

TEST_F(CompleteRepairTest, HolderOfTheSameCopyIsNotPaid) {
  // The claimant is made the holder of slot 0 before it completes, with the same hash and size the
  // task asks for.
  v1::MinerReceipt own = receiptOf("i1", 0, 0, bech(7), shardHashOf("i1", 0, kShard), kShard);
  own.set_committed_at_unix(kNow);
  append(own);
  v1::RepairTask t = claimedTask();
  // proofFor copies the cid from the task, so task, message and receipt all name one copy and the
  // identity checks pass. What remains is the payment decision: success with reward 0.
  t.set_shard_cid(own.shard_cid());
  putTask(t);
  auto r = CompleteRepair(k(), ctx(), proofFor(t, 2));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reward(), "0");
  auto ev = events("korvel.storage.repair_reward_withheld");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(attr(ev[0], "reason"), "already_committed");
}

// Later challenges copy the receipt's hash and prove against it exactly, so the new receipt
// carries the slot's hash in the spelling a computed root has, whatever the message wrote.
TEST_F(CompleteRepairTest, NewReceiptTakesTheCanonicalHash) {
  const v1::RepairTask t = claimedTask();
  std::string upper = t.shard_hash();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Prefix and letter case are varied separately and together. All three must match the task's
  // hash, yet none may reach the receipt or the event as written.
  for (const std::string& spelling : {"0x" + t.shard_hash(), upper, "0x" + upper}) {
    // Each pass completes the task, so it is stored as claimed again before the next spelling.
    putTask(t);
    v1::MsgCompleteRepair m = proofFor(t, 2);
    m.set_shard_hash(spelling);
    auto r = CompleteRepair(k(), ctx(), m);
    ASSERT_TRUE(r) << spelling << ": " << r.error().text();
    auto receipt = k().GetReceipt(ctx(), "i1", 0, 0);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->shard_hash(), t.shard_hash()) << spelling;
    EXPECT_EQ(receipt->sector_commitment(), t.shard_hash()) << spelling;
    auto ev = events("korvel.storage.complete_repair");
    ASSERT_FALSE(ev.empty());
    // The last event is the one this pass emitted; earlier passes emit the same type.
    EXPECT_EQ(attr(ev.back(), "shard_hash"), t.shard_hash());
  }
  // A task without a hash takes the committed receipt's, also in that spelling.
  v1::MinerReceipt held = *k().GetReceipt(ctx(), "i1", 0, 0);
  // The slot goes back to miner 1 with its shard hash blank, so the only hash on record is the
  // sector commitment in upper case with a prefix. The completion must fall back to it and still
  // store the plain lower-case form.
  held.set_miner_address(bech(1));
  held.set_shard_hash("");
  held.set_sector_commitment("0x" + upper);
  append(held);
  v1::RepairTask bare = claimedTask();
  bare.set_shard_hash("");
  putTask(bare);
  v1::MsgCompleteRepair m = proofFor(t, 2);
  m.set_task_id(bare.task_id());
  auto r = CompleteRepair(k(), ctx(), m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(k().GetReceipt(ctx(), "i1", 0, 0)->shard_hash(), t.shard_hash());
}

// With no size on the task or the receipt, the slot's size comes from the deal's layout: the
// repairer cannot book another, and a huge one cannot overflow the leaf count.
TEST_F(CompleteRepairTest, SizeFromTheSegmentLayoutWhenNoRecordCarriesOne) {
  v1::Intent i = *k().GetIntent(ctx(), "i1");
  // The segment is 4 * 2500 = 10000 bytes, and 10000 / 4 data shards = 2500 for one slot.
  i.set_file_size(4 * kShard);  // 4 data shards: one slot of the segment is kShard bytes
  i.set_segment_size(4 * kShard);
  putIntent(i);
  struct Case {
    const char* name;
    bool receiptWithoutSize;  // else no receipt at all
    int64_t messageSize;
    const char* refusal;      // null: completes with kShard booked
  };
  // A message size of zero means none was given and is accepted; any other value must equal the
  // 2500 derived from the layout.
  const Case cases[] = {
      {"no receipt, size given", false, kShard, nullptr},
      {"no receipt, no size", false, 0, nullptr},
      {"no receipt, other size", false, 4096, "repaired shard size does not match the segment layout"},
      {"sizeless receipt, huge size", true, INT64_MAX,
       "repaired shard size does not match the segment layout"},
      {"sizeless receipt, no size", true, 0, nullptr},
  };
  for (const auto& c : cases) {
    // A case that completes leaves a receipt carrying 2500. Without this removal the next case
    // would take its size from that receipt and never reach the layout.
    if (auto slot = k().GetReceipt(ctx(), "i1", 0, 0)) {
      auto removed = k().DeleteReceipt(ctx(), *slot);
      ASSERT_TRUE(removed) << removed.error().text();
    }
    if (c.receiptWithoutSize) {
      v1::MinerReceipt sizeless =
          receiptOf("i1", 0, 0, bech(1), shardHashOf("i1", 0, kShard), 0);
      sizeless.set_leaf_size(1024);
      append(sizeless);
    }
    v1::RepairTask t = claimedTask();
    // Without a size on the task, only the receipt or the layout can supply one.
    t.set_shard_size(0);
    putTask(t);
    v1::MsgCompleteRepair m = proofFor(claimedTask(), 2);
    m.set_shard_size(c.messageSize);
    auto r = CompleteRepair(k(), ctx(), m);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), std::string(c.refusal) + ": invalid receipt") << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(k().GetReceipt(ctx(), "i1", 0, 0)->shard_size(), kShard) << c.name;
  }

  // The leaf count of a size near the 64-bit limit does not wrap.
  v1::RepairTask huge = claimedTask();
  // Called directly, since the completion would refuse this size earlier. For such a shard leaf 2
  // is a full leaf of 1024 bytes, so the 452-byte payload is refused by length. Rounding up by
  // first adding 1023 to the size would overflow.
  huge.set_shard_size(INT64_MAX);
  v1::MsgCompleteRepair m = proofFor(claimedTask(), 2);
  m.set_shard_size(0);
  auto r = verifyRepairPossession(huge, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sampled leaf is 452 bytes, want 1024: invalid receipt");
}

// A claimant that left after claiming would take the slot out of every later challenge.
TEST_F(CompleteRepairTest, MinerThatLeftAfterItsClaimCannotComplete) {
  const v1::RepairTask t = claimedTask();
  putTask(t);
  // Degraded comes last because it is the one status that completes and so uses up the task. The
  // two refusals leave task and slot untouched, which is why one stored task serves the whole
  // loop.
  for (std::string_view status : {kMinerExiting, kMinerExited, kMinerDegraded}) {
    v1::Miner m = miner(bech(7));
    m.set_status(std::string(status));
    putMiner(m);
    const bool serves = status == kMinerDegraded;
    // The precheck and the handler must give the same answer for each status, or the exemption
    // would cover a message that then fails, or deny one that would succeed.
    EXPECT_EQ(RepairCompleteExemptPrecheck(k(), ctx(), t.task_id(), bech(7)), serves) << status;
    auto r = CompleteRepair(k(), ctx(), proofFor(t, 2));
    ASSERT_EQ(r.has_value(), serves) << status;
    if (serves) break;
    EXPECT_EQ(r.error().text(),
              fmt::format("a miner with status {} cannot take repairs: miner is not in a valid "
                          "state for this operation",
                          status));
    EXPECT_EQ(k().GetReceipt(ctx(), "i1", 0, 0)->miner_address(), bech(1));
    EXPECT_EQ(task(t.task_id()).status(), "claimed");
  }
  EXPECT_EQ(k().GetReceipt(ctx(), "i1", 0, 0)->miner_address(), bech(7));
}

TEST_F(CompleteRepairTest, EndedDealWithholdsTheReward) {
  v1::Intent i = *k().GetIntent(ctx(), "i1");
  // Ending the deal does not block the completion, it only removes the pay: the call succeeds with
  // reward 0, and pool, released tokens and vesting stay as they were.
  i.set_status(std::string(kIntentTerminated));
  putIntent(i);
  const v1::RepairTask t = claimedTask();
  putTask(t);
  const math::Int releasedBefore = TokensReleased(k(), ctx());
  auto r = CompleteRepair(k(), ctx(), proofFor(t, 2));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reward(), "0");
  auto ev = events("korvel.storage.repair_reward_withheld");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(attr(ev[0], "reason"), "intent_not_active");
  EXPECT_EQ(amount(pools().storage_pool_remaining()), wei("10000000000000000000"));
  EXPECT_EQ(TokensReleased(k(), ctx()), releasedBefore);
  EXPECT_EQ(vested(bech(7)), math::Int());
}

// The task's deadline ends completions strictly after it: its own second still counts.
TEST_F(CompleteRepairTest, CompletionUpToTheTaskDeadline) {
  v1::RepairTask t = claimedTask();
  // The claim deadline is still an hour ahead, so only the task's own deadline can refuse here,
  // even though the error speaks of the claim.
  t.set_deadline_unix(kNow - 1);
  putTask(t);
  auto late = CompleteRepair(k(), ctx(), proofFor(t, 2));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "repair claim expired: invalid request");
  EXPECT_EQ(task(t.task_id()).status(), "claimed");

  t.set_deadline_unix(kNow);
  putTask(t);
  auto onTime = CompleteRepair(k(), ctx(), proofFor(t, 2));
  ASSERT_TRUE(onTime) << onTime.error().text();
  EXPECT_EQ(onTime->status(), "completed");
}

TEST_F(CompleteRepairTest, CompletionRefusals) {
  v1::RepairTask t = claimedTask();
  putTask(t);
  struct Case {
    const char* name;
    std::function<void(v1::MsgCompleteRepair&)> edit;
    const char* want;
  };
  // Each edit breaks one thing in an otherwise valid message, so the text shows which check
  // answered. Nothing is stored on a refusal, and the same claimed task serves every case. Text
  // that is not base64 counts as a missing payload.
  const std::vector<Case> cases = {
      {"task", [](auto& m) { m.set_task_id("x"); }, "repair task x not found"},
      {"owner", [](auto& m) { m.set_signer(bech(8)); }, "repair task belongs to another miner"},
      {"hash", [](auto& m) { m.set_shard_hash("ab"); },
       "repaired shard hash does not match the task"},
      {"cid", [](auto& m) { m.set_shard_cid("other"); },
       "repaired shard cid does not match the task"},
      {"size", [](auto& m) { m.set_shard_size(2000); },
       "repaired shard size does not match the committed receipt"},
      {"payload", [](auto& m) { m.set_proof_leaf_payload_base64("!!"); },
       "repaired shard proof is missing the sampled leaf bytes"},
      {"path", [](auto& m) { m.set_proof_merkle_path(0, "00"); },
       "sampled leaf does not belong to the repaired shard"},
  };
  for (const auto& c : cases) {
    v1::MsgCompleteRepair m = proofFor(t, 2);
    c.edit(m);
    auto r = CompleteRepair(k(), ctx(), m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.want)) << c.name;
  }
  v1::RepairTask flat = claimedTask();
  // The proof is built from the intact task, as a leaf size of zero gives nothing to build from.
  // This error has no "invalid receipt" ending: the task is at fault, not the message.
  flat.set_proof_leaf_size(0);
  auto geometry = verifyRepairPossession(flat, proofFor(t, 2));
  ASSERT_FALSE(geometry);
  EXPECT_EQ(geometry.error().text(), "repair task names no leaf geometry");
}

TEST_F(CompleteRepairTest, DrainTaskWhoseSlotMovedIsObsolete) {
  v1::RepairTask t = claimedTask(kReasonMinerDrain, "50000000000000000");
  t.set_drain_miner_address(bech(8));  // the slot names miner 1, not the draining miner
  putTask(t);
  // Entered by hand so that its removal can be checked below; a leftover entry would still tie the
  // task to the draining miner.
  ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {bech(8), t.task_id()}));
  v1::MsgCompleteRepair m = proofFor(t, 2);
  // The holder of the slot is compared before the message's hash, so a moved slot ends the task
  // whatever the message carries.
  m.set_shard_hash("garbage");  // not looked at
  auto r = CompleteRepair(k(), ctx(), m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), "obsolete");
  EXPECT_EQ(r->reward(), "0");
  EXPECT_EQ(r->receipt_id(), "");
  // The response says "obsolete", but the stored task is closed as completed and no longer counts
  // as live.
  EXPECT_EQ(task("i1:0:0").status(), "completed");
  EXPECT_FALSE(*k().indexes().drainTasksByMiner.has(ctx(), {bech(8), t.task_id()}));
  auto ev = events("korvel.storage.miner_drain_task_obsolete");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(attr(ev[0], "holder"), bech(1));
}

TEST_F(CompleteRepairTest, DrainHandOverThatBreaksTheSegmentRuleReleasesTheClaim) {
  // Shard 0 moves from the draining miner 1 to miner 7; meanwhile miner 7 took shards 1 and 2.
  v1::Miner draining = miner(bech(1));
  draining.mutable_drain()->set_active(true);
  draining.mutable_drain()->set_escrow("1000000000000000000");
  putMiner(draining);
  v1::RepairTask t = claimedTask(kReasonMinerDrain, "50000000000000000");
  t.set_drain_miner_address(bech(1));
  putTask(t);
  // Miner 7 now holds two shards of segment 0, and taking shard 0 would make 1 + 2 = 3, above the
  // cap of 2. The hashes are mere fillers, since the rule counts shards by holder.
  for (int32_t shard : {1, 2}) {
    v1::MinerReceipt r = receiptOf("i1", 0, shard, bech(7), fmt::format("x{}", shard), kShard);
    append(r);
  }
  auto r = CompleteRepair(k(), ctx(), proofFor(t, 2));
  ASSERT_TRUE(r) << r.error().text();
  // The call succeeds although nothing moved: the claim is undone and the task is pending again.
  // The leaf size is cleared with the assignee, so the old draw cannot be answered later, and
  // shard 0 stays with miner 1.
  EXPECT_EQ(r->status(), "released");
  EXPECT_EQ(r->reward(), "0");
  v1::RepairTask released = task("i1:0:0");
  EXPECT_EQ(released.status(), "pending");
  EXPECT_EQ(released.assignee(), "");
  EXPECT_EQ(released.proof_leaf_size(), 0);
  EXPECT_EQ(k().GetReceipt(ctx(), "i1", 0, 0)->miner_address(), bech(1));
  auto ev = events("korvel.storage.miner_drain_claim_released");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(attr(ev[0], "reason"),
            "claimant would hold 3 shards in segment 0 (cap 2): miner is not in a valid state for "
            "this operation");
  // With the claim released the same miner may claim again.
  EXPECT_EQ(released.claim_deadline_unix(), 0);
}

TEST_F(CompleteRepairTest, DrainHandOverIsPaidFromTheEscrow) {
  v1::Miner draining = miner(bech(1));
  draining.mutable_drain()->set_active(true);
  // The escrow of 0.03e18 is below the task's reward of 0.05e18, so the payment is cut to the
  // escrow.
  draining.mutable_drain()->set_escrow("30000000000000000");
  putMiner(draining);
  // The escrow is just a figure on the miner record, while the hand-over pays spendable coins, so
  // the storage account needs a balance to pay from.
  fundStorage(wei("1000000000000000000"));
  v1::RepairTask t = claimedTask(kReasonMinerDrain, "50000000000000000");
  t.set_drain_miner_address(bech(1));
  putTask(t);
  ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {bech(1), t.task_id()}));
  auto r = CompleteRepair(k(), ctx(), proofFor(t, 2));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), "completed");
  EXPECT_EQ(r->reward(), "30000000000000000");
  // A hand-over pays straight to the account and not into vesting. It leaves the storage pool at
  // 10e18 and adds nothing to the miner's repair rewards.
  EXPECT_EQ(balance(account(7)), wei("30000000000000000"));
  EXPECT_EQ(amount(pools().storage_pool_remaining()), wei("10000000000000000000"));
  EXPECT_TRUE(amount(miner(bech(7)).repair_rewards()).isZero());
  // Miner 1 held nothing else: its drain completed with the hand-over, the escrow spent.
  auto done = events("korvel.storage.miner_drain_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(attr(done[0], "refund_wei"), "0");
  EXPECT_EQ(attr(done[0], "status"), "exited");
  auto settled = events("korvel.storage.miner_drain_task_settled");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(attr(settled[0], "paid_wei"), "30000000000000000");
}

}  // namespace
}  // namespace korvel::storage::testing
