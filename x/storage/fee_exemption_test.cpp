/*
 * Sends fee-free transactions through the chain test host with the exemption installed as an
 * admission rule, and checks both the mempool answer and what the next block delivers. The fixture
 * stores four pending delete tasks, three for the signing miner and one for another. A test offers
 * messages with checkTx, runs the accepted ones with runPendingBlock, then reads the outcome from
 * a fresh query view. Refusals are compared by code and full text, so a change of wording in the
 * rules shows up here.
 */
#include "x/storage/fee_exemption.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "korvel/storage/v1/tx.pb.h"
#include "x/storage/keeper/core/duty_reservations.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/keeper/repair/maintenance_precheck.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/keeper/supervision/free_quotas.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/deal_records.h"

namespace korvel::storage {
namespace {

using ::korvel::testing::Tx;
using ::korvel::testing::TxResult;
using testing::account;
using testing::bech;

class FeeExemptionTest : public testing::StorageHostTest<ModuleServices> {
 protected:
  // The rule is registered before the chain starts, and the tasks are written once it is running.
  FeeExemptionTest() {
    host_.addAdmission(std::make_shared<StorageFeeExemption>(keeper_));
    start();
    write([&](const chain::Context& ctx) -> Result<void> {
      for (const char* id : {"task-1", "task-2", "task-3"}) {
        if (auto r = SetDeleteTask(keeper_, ctx, task(id, miner_)); !r) return r;
      }
      // Assigned to a different miner, so a confirmation signed by miner_ has to fail its
      // precheck.
      return SetDeleteTask(keeper_, ctx, task("task-other", bech(0x66)));
    });
  }
  static v1::DeleteTask task(const std::string& id, const std::string& miner) {
    v1::DeleteTask t;
    t.set_task_id(id);
    t.set_intent_id("intent_x");
    t.set_miner_address(miner);
    t.set_status(std::string(kDeleteTaskPending));
    t.set_reward("0");
    return t;
  }
  // The transaction is signed by signer_, whereas admission goes by the signer field inside the
  // message. Callers must therefore set that field to miner_, the same account in text form.
  template <class M>
  Tx freeTx(const M& m) {
    Tx tx = Tx::of({signer_}, m);
    tx.feeFree = true;
    return tx;
  }
  Tx confirm(const std::string& taskId) {
    v1::MsgCompleteDelete m;
    m.set_signer(miner_);
    m.set_task_id(taskId);
    return freeTx(m);
  }
  // No test creates this challenge, so the proof is admitted on its quota alone and then fails
  // when delivered.
  Tx proof() {
    v1::MsgSubmitProof m;
    m.set_signer(miner_);
    m.mutable_proof()->set_challenge_id("ch_missing");
    return freeTx(m);
  }
  // Opens a new view on each call, so it sees the latest block. The result is dereferenced
  // unchecked: the task must exist.
  std::string taskStatus(const std::string& id) {
    auto view = host_.queryView();
    return GetDeleteTask(keeper_, view.ctx, id)->status();
  }

  const Bytes signer_ = account(0x61);
  const std::string miner_ = bech(0x61);
};

TEST_F(FeeExemptionTest, ThirdDutyTransactionWaitsForTheNextBlock) {
  ASSERT_TRUE(host_.checkTx(confirm("task-1")).ok());
  ASSERT_TRUE(host_.checkTx(confirm("task-2")).ok());
  TxResult third = host_.checkTx(confirm("task-3"));
  EXPECT_EQ(third.codespace, "storage");
  EXPECT_EQ(third.code, 1122u);
  // The log is the detail, then a colon and the text of the error it wraps.
  EXPECT_EQ(third.log, "signer " + miner_ +
                           " already has 2 fee-free duty transactions pending: too many fee-free "
                           "duty transactions pending for this signer");

  auto block = host_.runPendingBlock();
  ASSERT_TRUE(block) << block.error().text();
  // The third confirmation was refused at the check, so the block holds only the first two.
  ASSERT_EQ(block->txs.size(), 2u);
  for (const auto& tx : block->txs) EXPECT_TRUE(tx.ok()) << tx.log;
  EXPECT_EQ(taskStatus("task-1"), "completed");

  // Both were included: the signer may send again, and no counter ever reached chain state.
  ASSERT_TRUE(host_.checkTx(confirm("task-3")).ok());
  ASSERT_TRUE(host_.runPendingBlock());
  EXPECT_EQ(taskStatus("task-3"), "completed");
  // Three confirmations have gone through by now, yet the reservation key is absent because
  // reserving is done under checkOnly and not at delivery.
  EXPECT_FALSE(stored(pendingDutyTxKey(miner_)));
}

TEST_F(FeeExemptionTest, DutyAndOtherMessagesThatMayNotGoFree) {
  TxResult others = host_.checkTx(confirm("task-other"));
  // 13 is the code of kErrInsufficientFee, which the exemption wraps for a failed precheck as well
  // as for a message type it does not know.
  EXPECT_EQ(others.code, 13u);
  EXPECT_EQ(others.log, "delete task task-other cannot be completed by " + miner_ +
                            " without a fee: insufficient fee");

  v1::MsgAdjustCapacity adjust;
  adjust.set_signer(miner_);
  TxResult paying = host_.checkTx(freeTx(adjust));
  EXPECT_EQ(paying.code, 13u);
  EXPECT_EQ(paying.log,
            "message 0 (korvel.storage.v1.MsgAdjustCapacity) is not fee-exempt: insufficient fee");
  Tx withFee = freeTx(adjust);
  // With the flag off, admission returns before it looks at the messages, so the type refused a
  // moment ago is accepted.
  withFee.feeFree = false;
  EXPECT_TRUE(host_.checkTx(withFee).ok());
  // Neither refusal reserved a slot.
  EXPECT_TRUE(host_.checkTx(confirm("task-1")).ok());
  // If either refusal had taken a slot, this confirmation would be the third and fail with 1122.
  EXPECT_TRUE(host_.checkTx(confirm("task-2")).ok());
}

TEST_F(FeeExemptionTest, RepairClaimsAndCompletionsPassTheirPrechecks) {
  write([&](const chain::Context& ctx) -> Result<void> {
    if (auto r = keeper_.SetMiner(ctx, testing::activeMiner(miner_)); !r) return r;
    v1::RepairTask t;
    t.set_task_id("intent_x:0:0");
    t.set_intent_id("intent_x");
    t.set_reason(std::string(kRepairProofTimeout));
    t.set_status(std::string(kRepairPending));
    return SetRepairTask(keeper_, ctx, t);
  });
  v1::MsgClaimRepair claim;
  claim.set_signer(miner_);
  claim.set_task_id("intent_x:0:0");
  EXPECT_TRUE(host_.checkTx(freeTx(claim)).ok());
  v1::MsgCompleteRepair complete;
  complete.set_signer(miner_);
  complete.set_task_id("intent_x:0:0");
  // The claim has been admitted but not delivered, so the task is not yet claimed and completing
  // it fails the precheck.
  TxResult early = host_.checkTx(freeTx(complete));
  EXPECT_EQ(early.code, 13u);
  EXPECT_EQ(early.log, "repair task intent_x:0:0 cannot be completed by " + miner_ +
                           " without a fee: insufficient fee");
  claim.set_task_id("missing");
  // An unknown task id gets the same kind of refusal as a task in the wrong state, since the
  // precheck only answers yes or no.
  TxResult unknown = host_.checkTx(freeTx(claim));
  EXPECT_EQ(unknown.log, "repair task missing cannot be claimed by " + miner_ +
                             " without a fee: insufficient fee");
  ASSERT_TRUE(host_.runPendingBlock());
  auto view = host_.queryView();
  EXPECT_EQ(keeper_.GetRepairTask(view.ctx, "intent_x:0:0")->status(), "claimed");
  // The check that refused the completion above now passes for the same miner and task, because
  // the block has delivered the claim.
  EXPECT_TRUE(RepairCompleteExemptPrecheck(keeper_, view.ctx, "intent_x:0:0", miner_));
}

// The miner starts at 119 of 120 attempts: the first proof takes the last one, and the second is
// refused while the first still waits in the mempool.
TEST_F(FeeExemptionTest, FreeProofsDrawOnTheEpochQuota) {
  write([&](const chain::Context& ctx) {
    return setFreeProofAttempt(keeper_, ctx, miner_, "epoch_1", 119);
  });
  ASSERT_TRUE(host_.checkTx(proof()).ok());
  TxResult refused = host_.checkTx(proof());
  EXPECT_EQ(refused.code, 1116u);
  EXPECT_EQ(refused.log, "miner " + miner_ +
                             " used 120 of 120 free proof attempts in epoch epoch_1: free proof "
                             "attempt quota exhausted for this epoch");

  // Delivered, the attempt counts on chain even though the proof itself is refused.
  auto block = host_.runPendingBlock();
  ASSERT_TRUE(block) << block.error().text();
  ASSERT_EQ(block->txs.size(), 1u);
  EXPECT_FALSE(block->txs[0].ok());
  auto view = host_.queryView();
  // 119 + 1 and not 121: the draw made at the mempool check stays out of chain state, and delivery
  // counts the attempt once.
  EXPECT_EQ(getFreeProofAttempt(keeper_, view.ctx, miner_)->count, 120u);
}

}  // namespace
}  // namespace korvel::storage
