// End-to-end on the devnet: repair and drain carried out by real miner processes. A shard
// deleted from one miner's disk fails its challenge, the timeout opens a "proof_timeout" repair
// task, and another miner's executor claims it, rebuilds the shard from the rest of the segment,
// completes it with a possession proof and is paid the reward into its vesting. A draining miner's
// shards move to the others as paid hand-overs from its escrow, its daemon confirms the clean-up
// delete tasks, and the miner exits, its stake redeemed after the cooldown. Both roads leave the
// storage module's books where their solvency baseline found them.

#include <filesystem>
#include <map>

#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/devnet_e2e/devnet_miners.h"
#include "testing/devnet_e2e/solvency_audit.h"
#include "util/files.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using miner::e2e::kvl;
namespace v1 = ::korvel::storage::v1;

math::Int amountOf(const std::string& text) {
  return text.empty() ? math::Int(0) : math::Int::fromString(text).value_or(math::Int(-1));
}

class DevnetRepairDrain : public DevnetMinersTest {
 protected:
  // Repair rewards come out of the storage pool. The test's devnet books no genesis tokenomics,
  // whose per-block release would move the pool under the exact check, but a pool of its own:
  // coins minted into the module account and counted in the pool.
  void fundStoragePool(const math::Int& amount) {
    const auto& keeper = net_->storageKeeper();
    auto booked = net_->write([&](chain::Context& ctx) -> Result<void> {
      const auto coins = chain::Coins::of(net_->options().denom, amount);
      if (auto r = keeper.Bank().MintCoins(ctx, "mint", coins); !r) return r;
      if (auto r = keeper.Bank().SendCoinsFromModuleToModule(
              ctx, "mint", ::korvel::storage::kStorageModuleAccount, coins);
          !r) {
        return r;
      }
      auto pools = keeper.GetRewardPools(ctx);
      if (!pools) return fail(pools.error());
      pools->set_storage_pool_remaining(
          (amountOf(pools->storage_pool_remaining()) + amount).toString());
      return keeper.SetRewardPools(ctx, *pools);
    });
    ASSERT_TRUE(booked) << booked.error().text();
  }
  math::Int storagePool() const {
    auto view = net_->queryView();
    auto pools = net_->storageKeeper().GetRewardPools(view.ctx);
    return pools ? amountOf(pools->storage_pool_remaining()) : math::Int(-1);
  }

  std::optional<v1::RepairTask> repairTask(const std::string& id) const {
    v1::QueryRepairTaskRequest req;
    req.set_task_id(id);
    auto r = net_->query<v1::QueryRepairTaskResponse>("/korvel.storage.v1.Query/RepairTask", req);
    if (!r) return std::nullopt;
    return r->task();
  }
  std::optional<v1::MinerReceipt> receiptOf(const std::string& intentId, int32_t segment,
                                            int32_t shard) const {
    v1::QueryReceiptsRequest req;
    req.set_intent_id(intentId);
    auto r = net_->query<v1::QueryReceiptsResponse>("/korvel.storage.v1.Query/Receipts", req);
    if (!r) return std::nullopt;
    for (const auto& rc : r->receipts()) {
      if (rc.segment_index() == segment && rc.shard_index() == shard) return rc;
    }
    return std::nullopt;
  }
  // The shard as the user encoded it.
  Bytes originalShard(const UserDriver& driver, const std::string& intentId, int32_t segment,
                      int32_t shard) const {
    const auto* segments = driver.shardsOf(intentId);
    if (segments == nullptr) return {};
    return segments->at(static_cast<size_t>(segment)).shards.at(static_cast<size_t>(shard));
  }
  // The task id of a shard slot.
  static std::string slotId(const std::string& intentId, const v1::StorageAssignment& a) {
    return fmt::format("{}:{}:{}", intentId, a.segment_index(), a.shard_index());
  }
  // What the chain holds of the miners and the hand-over tasks, for a failure message.
  std::string drainState(const std::string& intentId,
                         const std::vector<v1::StorageAssignment>& handed) const {
    std::string out = "--- chain\n";
    for (int i = 0; i < minerCount(); ++i) {
      auto m = minerRecord(i);
      if (!m) continue;
      out += fmt::format("miner {} {}: status={} consecutive_failures={} draining={} stake={}\n", i,
                         addressOf(i), m->status(), m->consecutive_failures(), m->drain().active(),
                         m->stake());
    }
    for (const auto& a : handed) {
      auto task = repairTask(slotId(intentId, a));
      auto receipt = receiptOf(intentId, a.segment_index(), a.shard_index());
      out += fmt::format("task {}: status={} assignee={} claim_deadline={} holder={}\n",
                         slotId(intentId, a), task ? task->status() : "(none)",
                         task ? task->assignee() : "", task ? task->claim_deadline_unix() : 0,
                         receipt ? receipt->miner_address() : "(none)");
    }
    v1::QueryReceiptsRequest req;
    req.set_intent_id(intentId);
    if (auto r = net_->query<v1::QueryReceiptsResponse>("/korvel.storage.v1.Query/Receipts", req)) {
      for (const auto& rc : r->receipts()) {
        out += fmt::format("receipt {}:{} held by miner {}\n", rc.segment_index(), rc.shard_index(),
                           minerIndex(rc.miner_address()));
      }
    }
    return out;
  }
};

TEST_F(DevnetRepairDrain, ALostShardTimesOutIntoATaskThatAnotherMinerRepairsForItsReward) {
  // Rewards vest on the day they are earned, so the repairer's daemon claims its reward.
  auto shortEpochs = devnetShortEpochs();
  shortEpochs.set_mining_reward_vesting_days(0);
  startNet(shortEpochs, 3, "repair", [](DevnetOptions& o) { o.tokenomics = false; });
  fundStoragePool(kvl(100));
  takeSolvencyBaseline(*net_);
  claim_ = true;
  // Miner 0 loses a shard and does not repair, so the task falls to one of the others.
  for (int i = 0; i < 3; ++i) startMiner(i, i != 0);
  ASSERT_NO_FATAL_FAILURE(storeDeal("repair.bin"));
  const auto& driver = driver_;
  const auto& intentId = intentId_;
  const auto& deal = deal_;
  std::optional<v1::StorageAssignment> lost;
  for (const auto& a : deal->assignments()) {
    if (a.miner_address() == addressOf(0)) lost = a;
  }
  ASSERT_TRUE(lost) << "miner 0 holds no slot of the deal";
  const std::string taskId = slotId(*intentId, *lost);
  ASSERT_TRUE(std::filesystem::remove(shardFileOf(0, *intentId, lost->shard_hash())));
  const math::Int poolBefore = storagePool();

  // The slot's next challenge goes unanswered and times out into the task; a repairer claims,
  // rebuilds and completes it.
  ASSERT_TRUE(eventually(
      [&] {
        auto t = repairTask(taskId);
        return t && t->status() == "completed";
      },
      240s))
      << logs();
  const v1::RepairTask task = *repairTask(taskId);
  EXPECT_EQ(task.reason(), "proof_timeout");
  const int repairer = minerIndex(task.assignee());
  ASSERT_TRUE(repairer == 1 || repairer == 2) << task.assignee();
  auto params = net_->query<v1::QueryParamsResponse>("/korvel.storage.v1.Query/Params",
                                                     v1::QueryParamsRequest{});
  ASSERT_TRUE(params);
  const math::Int reward = amountOf(params->params().repair_reward());
  ASSERT_TRUE(reward.isPositive());
  EXPECT_EQ(amountOf(task.reward()), reward);
  EXPECT_TRUE(process(repairer).waitFor(fmt::format("repair {}: completed (tx=", taskId), 30s))
      << process(repairer).err();

  // The slot is the repairer's now, with the bytes the user uploaded.
  auto receipt = receiptOf(*intentId, lost->segment_index(), lost->shard_index());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->miner_address(), task.assignee());
  auto stored = readFile(shardFileOf(repairer, *intentId, lost->shard_hash()));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, originalShard(*driver, *intentId, lost->segment_index(), lost->shard_index()));

  // Paid from the storage pool into the repairer's vesting.
  auto record = minerRecord(repairer);
  ASSERT_TRUE(record);
  EXPECT_EQ(amountOf(record->repair_rewards()), reward);
  EXPECT_EQ(storagePool(), poolBefore - reward);
  v1::QueryMiningRewardsRequest req;
  req.set_miner_address(task.assignee());
  auto rewards =
      net_->query<v1::QueryMiningRewardsResponse>("/korvel.storage.v1.Query/MiningRewards", req);
  ASSERT_TRUE(rewards) << rewards.error().text();
  EXPECT_GE(amountOf(rewards->rewards().total_earned()), reward);

  // The repairer's daemon claims what vested, the reward among it, out of the module account.
  EXPECT_TRUE(process(repairer).waitFor("auto-claim: claim submitted tx=", 60s))
      << process(repairer).err();
  ASSERT_TRUE(eventually(
      [&] {
        auto r = net_->query<v1::QueryMiningRewardsResponse>(
            "/korvel.storage.v1.Query/MiningRewards", req);
        return r && amountOf(r->rewards().total_released()) >= reward;
      },
      60s))
      << process(repairer).err();
  expectNoSolvencyMismatch(*net_);
}

TEST_F(DevnetRepairDrain, ADrainedMinerHandsItsShardsOverConfirmsTheCleanUpAndExits) {
  // Four miners: the drain segment rule (at most 2 shards of a segment per miner, at least 3
  // miners per segment) leaves room for every hand-over of a 4 + 2 segment.
  auto params = devnetShortEpochs();
  // Long enough to read the exiting miner's record before its stake is redeemed.
  params.set_miner_cooldown_seconds(8);
  // Under load a miner can miss a proof deadline; a slash would leave its stake (exactly the
  // floor) below the floor, and an ineligible miner takes no hand-over.
  params.set_proof_failure_slash_bps(0);
  // A proof the drainer misses under load must not turn its slots into timeout repairs ahead of
  // the drain's hand-overs.
  params.set_auto_repair_min_failures(100);
  startNet(params, 4, "drain");
  takeSolvencyBaseline(*net_);
  // One hand-over at a time per miner: two claims of one segment each pass the per-segment cap
  // alone, the second is then released at completion, and the other miners, refused while it
  // was claimed, have gone into their ten-minute cool-down on it.
  repairConcurrency_ = 1;
  for (int i = 0; i < 4; ++i) startMiner(i, true);
  ASSERT_NO_FATAL_FAILURE(storeDeal("drain.bin"));
  const auto& driver = driver_;
  const auto& intentId = intentId_;
  const auto& deal = deal_;

  // The miner with the most slots drains.
  std::map<std::string, std::vector<v1::StorageAssignment>> slots;
  for (const auto& a : deal->assignments()) slots[a.miner_address()].push_back(a);
  std::string drainer;
  for (const auto& [miner, held] : slots) {
    if (drainer.empty() || held.size() > slots[drainer].size()) drainer = miner;
  }
  const int d = minerIndex(drainer);
  ASSERT_GE(d, 0);
  const auto handed = slots[drainer];
  auto before = minerRecord(d);
  ASSERT_TRUE(before);
  const math::Int stakeBefore = amountOf(before->stake());

  auto tx = miner::TxClient::create(net_->gatewayUrl(), hexEncode(keys_[d].secretBytes()),
                                    net_->chainId(), net_->options().denom, 400'000);
  ASSERT_TRUE(tx) << tx.error().text();
  auto start = std::make_shared<v1::MsgStartMinerDrain>();
  start->set_signer(drainer);
  const auto pub = keys_[d].publicKey().compressed();
  start->set_public_key(hexEncode(BytesView(pub.data(), pub.size())));
  start->set_max_fee(kvl(10).toString());
  auto sent = (*tx)->submit(ctx_, {start});
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(eventually(
      [&] {
        auto m = minerRecord(d);
        return m && m->drain().active();
      },
      30s))
      << (sent->empty() ? "" : net_->txOutcome(*sent).value_or(TxOutcome{}).log);
  // The quote prices one minimum task fee per MiB, but every hand-over costs at least that fee
  // and these shards are a quarter MiB each: the operator tops the escrow up from the stake.
  const math::Int minTaskFee = amountOf(params.miner_drain_min_task_fee());
  auto fund = std::make_shared<v1::MsgFundMinerDrain>();
  fund->set_signer(drainer);
  fund->set_public_key(start->public_key());
  fund->set_amount((minTaskFee * math::Int(static_cast<int64_t>(handed.size()))).toString());
  auto funded = (*tx)->submit(ctx_, {fund});
  ASSERT_TRUE(funded) << funded.error().text();
  ASSERT_FALSE(funded->empty());
  ASSERT_TRUE(
      eventually([&] { return net_->txOutcome(*funded).value_or(TxOutcome{}).height > 0; }, 30s));
  EXPECT_EQ(net_->txOutcome(*funded)->code, 0u) << net_->txOutcome(*funded)->log;

  // Every slot moves to another miner through a drain task that miner's executor completed;
  // the last hand-over completes the drain and the exit begins.
  ASSERT_TRUE(eventually(
      [&] {
        auto m = minerRecord(d);
        return m && m->status() == "exiting";
      },
      240s))
      << drainState(*intentId, handed) << logs();
  const math::Int balanceExiting = balanceOf(d);
  math::Int paid(0);
  for (const auto& a : handed) {
    SCOPED_TRACE(slotId(*intentId, a));
    auto task = repairTask(slotId(*intentId, a));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->reason(), "miner_drain");
    EXPECT_EQ(task->status(), "completed");
    EXPECT_EQ(task->drain_miner_address(), drainer);
    paid += amountOf(task->reward());
    auto receipt = receiptOf(*intentId, a.segment_index(), a.shard_index());
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->miner_address(), task->assignee());
    const int holder = minerIndex(task->assignee());
    ASSERT_GE(holder, 0);
    ASSERT_NE(holder, d);
    auto stored = readFile(shardFileOf(holder, *intentId, a.shard_hash()));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, originalShard(*driver, *intentId, a.segment_index(), a.shard_index()));
  }
  if (HasFailure()) ADD_FAILURE() << drainState(*intentId, handed) << logs();
  // The hand-overs were paid out of the escrow; its rest went back to the stake, less the fee
  // the drain start took.
  const math::Int fee = amountOf(params.service_fees().miner_deregister());
  auto exiting = minerRecord(d);
  ASSERT_TRUE(exiting);
  EXPECT_TRUE(paid.isPositive());
  EXPECT_EQ(amountOf(exiting->stake()), stakeBefore - fee - paid);
  EXPECT_FALSE(exiting->drain().active());
  EXPECT_GT(exiting->redeem_at_unix(), 0);

  // The drained miner's daemon removes its old copies and confirms every clean-up task.
  ASSERT_TRUE(eventually(
      [&] {
        const auto tasks = deleteTasksOf(d);
        size_t done = 0;
        for (const auto& t : tasks) {
          if (t.reason() == "miner_drain" && t.status() == "completed") ++done;
        }
        return done == handed.size();
      },
      150s))
      << process(d).err();
  for (const auto& a : handed) {
    EXPECT_FALSE(std::filesystem::exists(shardFileOf(d, *intentId, a.shard_hash())));
  }

  // After the cooldown the stake is redeemed to the miner's account (less the fees of whatever
  // the daemon sent meanwhile) and nothing holds the miner.
  ASSERT_TRUE(eventually(
      [&] {
        auto m = minerRecord(d);
        return m && m->status() == "exited";
      },
      60s));
  EXPECT_TRUE(amountOf(minerRecord(d)->stake()).isZero());
  const math::Int redeemed = balanceOf(d) - balanceExiting;
  EXPECT_LE(redeemed, amountOf(exiting->stake()));
  EXPECT_GT(redeemed, amountOf(exiting->stake()) - kvl(1) / math::Int(100));
  v1::QueryMinerExitStatusRequest req;
  req.set_miner_address(drainer);
  auto exit = net_->query<v1::QueryMinerExitStatusResponse>(
      "/korvel.storage.v1.Query/MinerExitStatus", req);
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(exit->stored_bytes(), 0u);
  EXPECT_EQ(exit->cleanup_pending(), 0u);
  EXPECT_EQ(exit->blockers_size(), 0) << exit->DebugString();
  expectNoSolvencyMismatch(*net_);
}

}  // namespace
}  // namespace korvel::testing
