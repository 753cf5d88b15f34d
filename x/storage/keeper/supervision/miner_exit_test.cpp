/*
 * Runs the miner exit from a registered miner to its final record, coins, queue entry and events.
 * The fixture registers one miner through the real handler, so its stake is truly escrowed before
 * a test begins. Tests then edit the stored record or add receipts and tasks, and read refusals on
 * a dropped branch, which lets one test try several states in a row. Calls to the payment and
 * emission services are recorded and can be scripted to fail.
 */
#include "x/storage/keeper/supervision/miner_exit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "util/endian.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/keeper/supervision/miner_fixture.h"
#include "x/storage/keeper/supervision/miner_registration.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace {

using testing::bech;

// Starts from an active miner with 5000 staked and no cooldown. Helpers that change state write to
// the main context and last for the rest of the test; refusal() leaves no trace in it, even when
// its answer is "ok".
class MinerExitTest : public testing::MinerTest {
 protected:
  static constexpr int64_t kStake = 5000;

  MinerExitTest() {
    v1::MsgRegisterMiner m;
    m.set_signer(address_);
    m.set_capacity_bytes(4096);
    m.set_stake(std::to_string(kStake));
    m.set_public_key(testing::compressedHex(key_));
    // Registration sets up what a hand-written record would lack: the stake moves from the account
    // to the storage module. Its events are cleared afterwards, so tests see those of the exit
    // alone.
    auto r = RegisterMiner(k(), ctx(), m);
    EXPECT_TRUE(r) << r.error().text();
    clearEvents();
  }
  v1::MsgDeregisterMiner deregistration() const {
    v1::MsgDeregisterMiner m;
    m.set_signer(address_);
    return m;
  }
  // The handler's error on a branch that is dropped, as the host drops a failed message.
  std::string refusal(const v1::MsgDeregisterMiner& m) {
    auto branch = ctx().CacheContext();
    auto r = DeregisterMiner(k(), branch.ctx(), m);
    return r ? std::string("ok") : r.error().text();
  }
  // Reads the stored record, changes it and writes it back, which reaches states that no handler
  // call in these tests would produce.
  void edit(const std::function<void(v1::Miner&)>& change) {
    v1::Miner m = miner(address_);
    change(m);
    putMiner(m);
  }
  void putTask(const std::string& id, std::string_view status) {
    v1::DeleteTask t;
    t.set_task_id(id);
    t.set_miner_address(address_);
    t.set_status(std::string(status));
    // The deadline lies 100 seconds ahead of the block, so a task counts as pending or not by its
    // given status and not by lapsed time.
    t.set_deadline_unix(ctx().blockTimeUnix() + 100);
    t.set_reward("0");
    auto r = SetDeleteTask(k(), ctx(), t);
    ASSERT_TRUE(r) << r.error().text();
  }
  // A receipt of this miner under an intent in the given status.
  void holdReceiptOf(const std::string& intentId, std::string_view status) {
    v1::Intent i = testing::paidIntent(intentId, bech(9));
    // The status is set before the intent is stored, and the intent is stored before its receipt
    // is appended.
    i.set_status(std::string(status));
    putIntent(i);
    append(testing::receiptOf(intentId, 0, 0, address_, "hash-" + intentId, 10));
  }
};

// Uses the host's entry point, so the forwarding function is covered along with the handler.
TEST_F(MinerExitTest, WithoutCooldownTheStakeIsPaidBackAtOnce) {
  const math::Int before = balance(signer_);
  auto r = DeregisterMinerAs(k(), ctx(), deregistration());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->miner_address(), address_);
  EXPECT_EQ(r->status(), "exited");

  v1::Miner got = miner(address_);
  EXPECT_EQ(got.status(), "exited");
  EXPECT_EQ(got.stake(), "0");
  EXPECT_EQ(got.redeem_at_unix(), 0);
  // Funding gave 1000000 and registration took 10 as fee and 5000 as stake, leaving 994990. The
  // exit returns 5000 and takes 5, which ends at 999985.
  EXPECT_EQ(balance(signer_), before + math::Int(kStake - kDeregisterFee));
  // Neither the stake nor any part of the fee remains in the storage module.
  EXPECT_EQ(moduleBalance("storage"), math::Int(0));
  EXPECT_EQ(rs_.calls,
            std::vector<std::string>{fmt::format("payOutInt({}, {})", address_, kStake)});
  EXPECT_TRUE(keysUnder(kMinerRedeemPrefix).empty());
  // The order of events shows that the fee is charged before the exit takes place.
  EXPECT_EQ(storageEvents(),
            (std::vector<chain::Event>{
                {"korvel.storage.service_fee",
                 {{"payer", address_}, {"amount_wei", std::to_string(kDeregisterFee)}}},
                {"korvel.storage.deregister_miner", {{"miner", address_}, {"status", "exited"}}},
            }));
}

TEST_F(MinerExitTest, WithACooldownTheStakeStaysLockedInTheQueue) {
  // Changing the parameters after registration is enough, because the cooldown is read when the
  // miner leaves.
  setParams(3600);
  const int64_t redeemAt = ctx().blockTimeUnix() + 3600;
  auto r = DeregisterMiner(k(), ctx(), deregistration());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), "exiting");

  v1::Miner got = miner(address_);
  EXPECT_EQ(got.status(), "exiting");
  EXPECT_EQ(got.redeem_at_unix(), redeemAt);
  EXPECT_EQ(got.stake(), std::to_string(kStake));
  // The module keeps all 5000: the fee was paid from the account and not out of the stake.
  EXPECT_EQ(moduleBalance("storage"), math::Int(kStake));
  EXPECT_EQ(rs_.calls,
            std::vector<std::string>{fmt::format("indexMinerRedeem({}, {})", redeemAt, address_)});
  // The queue key is the prefix byte, the redeem time as 8 big-endian bytes, then the address
  // text. Big-endian order makes byte order equal time order, so earlier times sort first.
  Bytes key{kMinerRedeemPrefix};
  const auto be = be64(static_cast<uint64_t>(redeemAt));
  key.insert(key.end(), be.begin(), be.end());
  key.insert(key.end(), address_.begin(), address_.end());
  EXPECT_EQ(kv().get(key), Bytes{0x01});
  EXPECT_EQ(keysUnder(kMinerRedeemPrefix).size(), 1u);
  EXPECT_EQ(storageEvents().back(), (chain::Event{"korvel.storage.deregister_miner",
                                                  {{"miner", address_},
                                                   {"status", "exiting"},
                                                   {"redeem_at_unix", std::to_string(redeemAt)},
                                                   {"stake_wei", std::to_string(kStake)}}}));

  // While exiting it can neither register nor leave again.
  v1::MsgRegisterMiner again;
  again.set_signer(address_);
  again.set_stake("5000");
  again.set_capacity_bytes(4096);
  auto refused = RegisterMiner(k(), ctx(), again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("miner is redeeming its stake until unix {}: miner is not in a valid state "
                        "for this operation",
                        redeemAt));
  // The second attempt fails on the status check, which comes before the fee, so an exiting miner
  // is not charged again.
  EXPECT_EQ(refusal(deregistration()),
            "miner status exiting: miner is not in a valid state for this operation");
}

TEST_F(MinerExitTest, NoStakeMeansAnImmediateExitWithoutPayout) {
  // The cooldown is set on purpose: only the missing stake can now be what selects the immediate
  // exit.
  setParams(3600);
  edit([](v1::Miner& m) { m.set_stake(""); });
  v1::Miner m = miner(address_);
  // Called directly, the exit step charges no fee. It updates the caller's copy as well as the
  // store, and the two checks below look at each.
  ASSERT_TRUE(beginMinerExit(k(), ctx(), signer_, m));
  EXPECT_EQ(m.status(), "exited");
  EXPECT_EQ(miner(address_).status(), "exited");
  EXPECT_TRUE(rs_.calls.empty());
  EXPECT_TRUE(keysUnder(kMinerRedeemPrefix).empty());
}

TEST_F(MinerExitTest, DeregistrationWaitsForWhatTheMinerHolds) {
  // The intent exists while its receipt is appended and is removed afterwards, which leaves a
  // receipt that points to nothing.
  putIntent(testing::paidIntent("intent_gone", bech(9)));
  append(testing::receiptOf("intent_gone", 0, 0, address_, "gg", 10));
  kv().remove(intentKey("intent_gone"));  // receipts of vanished intents do not count
  holdReceiptOf("intent_pending", kIntentPending);
  // All obstacles are set at once and then cleared one by one. Each refusal therefore proves which
  // check comes next, not merely that the check exists.
  edit([](v1::Miner& m) {
    m.mutable_drain()->set_active(true);
    m.set_stored_bytes(7);
    m.set_reserved_bytes(8);
  });

  const std::string prefix = ": miner is not in a valid state for this operation";
  EXPECT_EQ(refusal(deregistration()),
            "miner has an active drain; let it complete or cancel it (wait for claimed tasks to "
            "lapse) before deregistering" +
                prefix);
  edit([](v1::Miner& m) { m.mutable_drain()->set_active(false); });
  EXPECT_EQ(refusal(deregistration()), "miner still holds active storage" + prefix);
  edit([](v1::Miner& m) { m.set_stored_bytes(0); });
  EXPECT_EQ(refusal(deregistration()), "miner still holds unfinalized storage receipts" + prefix);
  // Only the intent changes here. The receipt stays in place, so it is the intent's status that
  // decides whether a receipt blocks.
  v1::Intent done = *k().GetIntent(ctx(), "intent_pending");
  done.set_status(std::string(kIntentFinalized));
  putIntent(done);
  EXPECT_EQ(refusal(deregistration()),
            "miner still holds pending assignment reservations" + prefix);
  edit([](v1::Miner& m) { m.set_reserved_bytes(0); });
  // The receipts of the vanished and of the finalized intent are both still stored, yet neither
  // stops the exit.
  EXPECT_EQ(refusal(deregistration()), "ok");
}

TEST_F(MinerExitTest, StatusAndSignerChecks) {
  EXPECT_TRUE(refusal([] {
                v1::MsgDeregisterMiner m;
                m.set_signer("korvel1nope");
                return m;
              }())
                  .starts_with("invalid signer: "));
  v1::MsgDeregisterMiner stranger;
  // A well-formed address without a miner record passes the signer check and fails at the lookup.
  stranger.set_signer(bech(6));
  EXPECT_EQ(refusal(stranger), "miner not found");
  // Refusal doesn't depend on a list of bad statuses: an empty or unknown text is turned away just
  // as "exited" is.
  for (const std::string status : {"exited", "", "suspended"}) {
    edit([&](v1::Miner& m) { m.set_status(status); });
    EXPECT_EQ(refusal(deregistration()),
              "miner status " + status + ": miner is not in a valid state for this operation");
  }
  edit([](v1::Miner& m) { m.set_status("degraded"); });
  EXPECT_EQ(refusal(deregistration()), "ok");
}

TEST_F(MinerExitTest, PendingDeleteTasksDoNotBlockDeregistration) {
  putTask("t-pending", kDeleteTaskPending);
  putTask("t-done", kDeleteTaskCompleted);
  auto blockers = minerExitBlockers(k(), ctx(), miner(address_));
  ASSERT_TRUE(blockers);
  // The completed task adds nothing to the count, and no other blocker applies to a fresh miner.
  ASSERT_EQ(blockers->size(), 1u);
  EXPECT_EQ((*blockers)[0].code(), "cleanup_pending");
  EXPECT_EQ((*blockers)[0].detail(), "1 deletion tasks are still pending");
  // The list names a blocker, yet the handler succeeds: cleanup is reported but not enforced.
  auto r = DeregisterMiner(k(), ctx(), deregistration());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), "exited");
}

TEST_F(MinerExitTest, ExitBlockersInOrder) {
  auto none = minerExitBlockers(k(), ctx(), miner(address_));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  holdReceiptOf("intent_finalized", kIntentFinalized);
  for (const char* id : {"a", "b", "c"}) putTask(id, kDeleteTaskPending);
  // An expired task must not be counted, so the expected number below is 3 and not 4.
  putTask("d", kDeleteTaskExpired);
  auto finalizedOnly = hasUnfinalizedReceipts(k(), ctx(), address_);
  ASSERT_TRUE(finalizedOnly);
  EXPECT_FALSE(*finalizedOnly);
  for (std::string_view status : {kIntentPending, kIntentUploaded, kIntentCommitting}) {
    SCOPED_TRACE(status);
    // Each status gets its own branch, so the intent and receipt of one round don't carry over
    // into the next.
    auto branch = ctx().CacheContext();
    v1::Intent i = testing::paidIntent("intent_u", bech(9));
    i.set_status(std::string(status));
    ASSERT_TRUE(k().SetIntent(branch.ctx(), i));
    ASSERT_TRUE(
        k().AppendReceipt(branch.ctx(), testing::receiptOf("intent_u", 0, 0, address_, "uu", 10)));
    EXPECT_TRUE(*hasUnfinalizedReceipts(k(), branch.ctx(), address_));
  }
  holdReceiptOf("intent_uploaded", kIntentUploaded);

  // The byte counts are set on a local copy only, which shows that the function reads them from
  // its argument. Receipts and tasks still come from the store.
  v1::Miner m = miner(address_);
  m.set_stored_bytes(70);
  m.set_reserved_bytes(80);
  auto blockers = minerExitBlockers(k(), ctx(), m);
  ASSERT_TRUE(blockers);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& b : *blockers) got.emplace_back(b.code(), b.detail());
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, std::string>>{
          {"active_storage", "70 stored bytes are still active"},
          {"reserved_assignments", "80 bytes are reserved for pending uploads"},
          {"unfinalized_receipts", "the miner holds receipts of intents that have not finalized"},
          {"cleanup_pending", "3 deletion tasks are still pending"},
      }));
}

TEST_F(MinerExitTest, NeighbourFailuresAreReturned) {
  // A scripted result replaces the service's success, here for the payout that a zero cooldown
  // selects.
  rs_.script["payOutInt"] = [](const chain::Context&) -> Result<void> {
    return fail(Error("payout refused"));
  };
  EXPECT_EQ(refusal(deregistration()), "payout refused");

  // With a cooldown the exit takes the queue path, so the payout script still in place is not
  // reached.
  setParams(3600);
  rs_.script["indexMinerRedeem"] = [](const chain::Context&) -> Result<void> {
    return fail(Error("queue refused"));
  };
  EXPECT_EQ(refusal(deregistration()), "queue refused");

  // Without services the error depends on the path. The cooldown of 3600 is still set, so payments
  // are asked for first; after it is set to 0, emission is.
  keeper_.SetNeighbourServices({});
  EXPECT_EQ(refusal(deregistration()), "storage keeper: payment services are not wired");
  setParams(0);
  EXPECT_EQ(refusal(deregistration()), "storage keeper: emission services are not wired");
}

}  // namespace
}  // namespace korvel::storage
