// Repair and drain on the chain test host with the services this build runs: a drain run to
// its end (start, a round, a claim and a proven completion by another miner paid from escrow,
// the drain's completion and the stake's redemption after the cooldown), the repair-task page
// over the query path, and the refusals a drain start answers with.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/coins.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/base64.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/keeper/supervision/miner_fixture.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage::testing {
namespace repair_scenario_test {

using ::korvel::testing::BlockResult;
using ::korvel::testing::Tx;
using ::korvel::testing::TxResult;

// The tests seed miners, receipts and tasks straight through the keeper, then move the chain on by
// running blocks at chosen times counted from kT0, which rise through each test. A message goes in
// a block of its own through deliver, and its effects are read from the transaction's events,
// while timed work such as rounds and expiries shows in the block's end events. Balances and miner
// records are read back through query views between blocks.
constexpr int64_t kT0 = kGenesisTime + 10;
// With leaves of 1024 bytes, 5000 bytes make four full leaves and a last one of 904, so a proof
// may fall on a short leaf.
constexpr int64_t kShardSize = 5000;
constexpr int64_t kLeaf = 1024;

// Returns pointers into events, in their original order, so the vector must outlive the result.
// Passing the events of a temporary block result works only within the same full expression.
std::vector<const chain::Event*> ofType(const std::vector<chain::Event>& events,
                                        std::string_view type) {
  std::vector<const chain::Event*> out;
  for (const auto& e : events) {
    if (e.type == type) out.push_back(&e);
  }
  return out;
}
std::string attr(const chain::Event& e, std::string_view key) {
  const std::string* v = e.find(key);
  return v ? *v : "<none>";
}
// A fixed pattern, so the commitment in the receipt and the later proof are built from the same
// bytes. Values wrap at 256: n = 19 gives 254 and n = 20 gives 11.
Bytes shardData() {
  Bytes b(kShardSize);
  for (size_t n = 0; n < b.size(); ++n) b[n] = static_cast<uint8_t>(n * 13 + 7);
  return b;
}

class RepairScenario : public StorageHostTest<ModuleServices> {
 protected:
  void startWith(int64_t cooldown) {
    v1::GenesisState g;
    *g.mutable_params() = DefaultParams();
    g.mutable_params()->set_miner_cooldown_seconds(cooldown);
    start(*host_.codec().toJson(g));
    // No challenges: stored after the start, since the genesis checks refuse such a chain.
    v1::Params p = g.params();
    // p is a copy of the genesis parameters, so the cooldown set above survives this second write.
    p.set_epoch_challenges(0);
    write([&](chain::Context& ctx) { return keeper_.SetParams(ctx, p); });
  }
  // A failed block is recorded as a test failure and yields an empty result, so the test runs on.
  // Callers that index into events or transactions must check the size first.
  BlockResult run(int64_t timeUnix, std::vector<Tx> txs = {}) {
    auto b = block(timeUnix, std::move(txs));
    EXPECT_TRUE(b) << b.error().text();
    return b.value_or(BlockResult{});
  }
  math::Int balance(BytesView address) {
    auto view = host_.queryView();
    return host_.bank().GetBalance(view.ctx, address, kDenom).amount;
  }
  // An unknown miner comes back as a default record with an empty status, not as an error.
  v1::Miner minerRecord(const std::string& address) {
    auto view = host_.queryView();
    return keeper_.GetMiner(view.ctx, address).value_or(v1::Miner{});
  }
  v1::Miner eligible(const std::string& address) {
    v1::Miner m = activeMiner(address);
    // The last six characters of the address give each miner its own endpoint. The address must
    // have at least six, or the subtraction wraps and substr throws.
    m.set_endpoint(fmt::format("https://m{}.example.com", address.substr(address.size() - 6)));
    m.set_last_announced_at_unix(kT0 + 60);  // fresh for the claim at kT0 + 61
    return m;
  }
  template <class Msg>
  TxResult deliver(const Bytes& signer, const Msg& msg, int64_t timeUnix) {
    // Each call runs one whole block at timeUnix, so the block's timed work happens as well as the
    // message.
    BlockResult b = run(timeUnix, {Tx::of({signer}, msg)});
    EXPECT_EQ(b.txs.size(), 1u);
    return b.txs.empty() ? TxResult{} : b.txs[0];
  }

  // Members are initialised in the order declared, and each of these three is derived from the one
  // before, so the order must stay.
  const Secp256k1PrivateKey key_ = keyOf("drainer");
  const Bytes drainAccount_ = accountOf(key_);
  const std::string drainer_ = chain::accAddressToBech32(drainAccount_);
};

TEST_F(RepairScenario, ADrainRunsToItsEndAndTheStakeIsRedeemed) {
  startWith(100);
  // The stake is 10^21, too large for a 64-bit integer, hence the parse from text.
  const math::Int stake = *math::Int::fromString("1000000000000000000000");
  // The miner record is written directly and moves no coins, so the module account is funded with
  // the whole stake for the reward and the redemption to be paid from.
  ASSERT_TRUE(
      host_.fund(chain::moduleAddress("storage"), chain::Coins::of(std::string(kDenom), stake)));
  const Bytes data = shardData();
  const std::string hash = BuildSectorCommitment(data, kLeaf);
  const std::string repairer = bech(0x51);
  write([&](chain::Context& ctx) -> Result<void> {
    v1::Miner d = eligible(drainer_);
    d.set_stake(stake.toString());
    if (auto r = keeper_.SetMiner(ctx, d); !r) return r;
    // Six shard slots, of which five get holders below. Without the drainer four remain, just the
    // number of data shards.
    v1::Intent i = paidIntent("deal", bech(0x70));
    i.mutable_erasure()->set_data_shards(4);
    i.mutable_erasure()->set_parity_shards(2);
    if (auto r = keeper_.SetIntent(ctx, i); !r) return r;
    std::vector<std::string> holders = {drainer_, bech(0x41), bech(0x42), bech(0x43), bech(0x44)};
    for (size_t s = 0; s < holders.size(); ++s) {
      // The drainer, at s = 0, is already stored; writing a fresh record would drop its stake.
      if (s > 0) {
        if (auto r = keeper_.SetMiner(ctx, eligible(holders[s])); !r) return r;
      }
      // Only shard 0 carries the commitment of real data, since it is the only one proven later.
      // The others get plain labels, h1 to h4.
      v1::MinerReceipt r = receiptOf("deal", 0, static_cast<int32_t>(s), holders[s],
                                     s == 0 ? hash : fmt::format("h{}", s), kShardSize);
      r.set_leaf_size(kLeaf);
      if (auto a = keeper_.AppendReceipt(ctx, r); !a) return a;
    }
    // The repairer holds no shard of this deal, so it can take one over as a new holder.
    return keeper_.SetMiner(ctx, eligible(repairer));
  });
  ASSERT_GT(minerRecord(drainer_).stored_bytes(), 0u);

  v1::MsgStartMinerDrain start;
  start.set_signer(drainer_);
  start.set_public_key(compressedHex(key_));
  start.set_max_fee("1000000000000000000");
  TxResult started = deliver(drainAccount_, start, kT0);
  ASSERT_TRUE(started.ok()) << started.log;
  const math::Int escrow = amountOf(minerRecord(drainer_).drain().escrow()).value();
  EXPECT_TRUE(escrow.isPositive());

  // The first round is due one epoch interval later.
  EXPECT_TRUE(ofType(run(kT0 + 59).endEvents, "korvel.storage.miner_drain_round").empty());
  // Kept in a named variable because rounds points into its events.
  BlockResult round = run(kT0 + 60);
  auto rounds = ofType(round.endEvents, "korvel.storage.miner_drain_round");
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(attr(*rounds[0], "created"), "1");

  v1::MsgClaimRepair claim;
  claim.set_signer(repairer);
  // The id joins the intent with the two numbers of the drainer's receipt: deal, 0 and 0.
  claim.set_task_id("deal:0:0");
  TxResult claimed = deliver(account(0x51), claim, kT0 + 61);
  ASSERT_TRUE(claimed.ok()) << claimed.log;

  v1::QueryRepairTaskRequest read;
  read.set_task_id("deal:0:0");
  auto task = host_.query<v1::QueryRepairTaskResponse>("/korvel.storage.v1.Query/RepairTask", read);
  ASSERT_TRUE(task) << task.error().text();
  const v1::RepairTask& t = task->task();
  ASSERT_EQ(t.status(), "claimed");
  ASSERT_EQ(t.proof_leaf_size(), kLeaf);

  // The completion as the daemon builds it, from the shared proof rules.
  auto proof = BuildMerkleProofForLeaf(data, kLeaf, t.proof_leaf_index());
  ASSERT_TRUE(proof) << proof.error().text();
  // The leaf to prove is read from the task, so any index must work. Leaf 4 begins at 4096 and has
  // 5000 - 4096 = 904 bytes left; a full 1024 would run past the data.
  const int64_t begin = t.proof_leaf_index() * kLeaf;
  const int64_t length = ExpectedLeafLength(t.proof_leaf_index(), kLeaf, kShardSize);
  v1::MsgCompleteRepair complete;
  complete.set_signer(repairer);
  complete.set_task_id(t.task_id());
  complete.set_shard_hash(t.shard_hash());
  complete.set_shard_cid(t.shard_cid());
  complete.set_shard_size(t.shard_size());
  complete.set_proof_leaf_index(t.proof_leaf_index());
  complete.set_proof_leaf_payload_base64(base64Encode(
      BytesView(data).subspan(static_cast<size_t>(begin), static_cast<size_t>(length))));
  // The path is copied in the order the proof builder gave it, since hashing up a Merkle tree
  // depends on that order.
  for (const auto& p : proof->path) complete.add_proof_merkle_path(p);
  TxResult completed = deliver(account(0x51), complete, kT0 + 62);
  ASSERT_TRUE(completed.ok()) << completed.log;
  auto resp = completed.response<v1::MsgCompleteRepairResponse>(0);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), "completed");
  EXPECT_EQ(resp->reward(), t.reward());
  // The account was never funded, so its balance is exactly the reward.
  EXPECT_EQ(balance(account(0x51)), amountOf(t.reward()).value());

  // These are the transaction's events, not the block's end events: settling the last task
  // completes the drain within the same message.
  auto done = ofType(completed.events, "korvel.storage.miner_drain_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(attr(*done[0], "status"), "exiting");
  EXPECT_EQ(attr(*done[0], "redeem_at_unix"), std::to_string(kT0 + 62 + 100));
  EXPECT_EQ(ofType(completed.events, "korvel.storage.miner_drain_task_settled").size(), 1u);
  v1::Miner exiting = minerRecord(drainer_);
  EXPECT_EQ(exiting.status(), "exiting");
  EXPECT_FALSE(exiting.drain().active());
  // Escrow that was not spent must be back in the stake: 10^21 less 2 * 10^16 leaves
  // 999980000000000000000, and only the reward comes off that.
  const math::Int redeemable = amountOf(exiting.stake()).value();
  // The stake less the service fee and what the one hand-over cost.
  EXPECT_EQ(redeemable,
            stake - *math::Int::fromString("20000000000000000") - amountOf(t.reward()).value());

  v1::QueryMinerExitStatusRequest ask;
  ask.set_miner_address(drainer_);
  auto exitStatus = host_.query<v1::QueryMinerExitStatusResponse>(
      "/korvel.storage.v1.Query/MinerExitStatus", ask);
  ASSERT_TRUE(exitStatus) << exitStatus.error().text();
  // Guards the index below, which would be -1 for an empty list.
  ASSERT_GT(exitStatus->blockers_size(), 0);
  EXPECT_EQ(exitStatus->blockers(exitStatus->blockers_size() - 1).code(), "cooldown");

  EXPECT_TRUE(balance(drainAccount_).isZero());
  // Redemption is due at kT0 + 162. One second before it nothing is paid, and the block one second
  // after it pays the whole remaining stake.
  run(kT0 + 161);
  EXPECT_TRUE(balance(drainAccount_).isZero());
  run(kT0 + 163);
  EXPECT_EQ(balance(drainAccount_), redeemable);
  EXPECT_EQ(minerRecord(drainer_).status(), "exited");
}

TEST_F(RepairScenario, StartRefusalTextsOverTheHost) {
  startWith(100);
  write([&](chain::Context& ctx) -> Result<void> {
    v1::Miner d = eligible(drainer_);
    d.set_stake("1000000000000000000000");
    d.set_used_bytes(10ull << 30);
    return keeper_.SetMiner(ctx, d);
  });
  v1::MsgStartMinerDrain start;
  start.set_signer(drainer_);
  start.set_public_key(compressedHex(key_));
  // The quote for this miner is 514 * 10^18, so the cap is 10^18 too low. The stake of 1000 *
  // 10^18 would cover the quote, which leaves the cap as the reason for the refusal.
  start.set_max_fee("513000000000000000000");
  TxResult r = deliver(drainAccount_, start, kT0);
  EXPECT_EQ(r.code, 1101u);
  EXPECT_EQ(r.codespace, "storage");
  EXPECT_NE(r.log.find("drain quote 514000000000000000000 wei exceeds max_fee "
                       "513000000000000000000: invalid request"),
            std::string::npos)
      << r.log;
}

TEST_F(RepairScenario, RepairTaskPagesOverTheQueryPath) {
  startWith(100);
  write([&](chain::Context& ctx) -> Result<void> {
    // Tasks are stored from the highest number down, so a page that begins at t00000 shows key
    // order and not insertion order. Padding to five digits makes text order match number order.
    for (int n = 5999; n >= 0; --n) {
      v1::RepairTask t;
      t.set_task_id(fmt::format("t{:05}:0:0", n));
      t.set_intent_id(fmt::format("t{:05}", n));
      t.set_status(std::string(kRepairPending));
      t.set_reason(std::string(kRepairProofTimeout));
      if (auto r = SetRepairTask(keeper_, ctx, t); !r) return r;
    }
    return {};
  });
  using Req = v1::QueryRepairTasksRequest;
  using Resp = v1::QueryRepairTasksResponse;
  Req all;
  auto page = host_.query<Resp>("/korvel.storage.v1.Query/RepairTasks", all);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->returned(), 200u);
  ASSERT_EQ(page->tasks_size(), 200);
  EXPECT_EQ(page->tasks(0).task_id(), "t00000:0:0");
  EXPECT_EQ(page->tasks(199).task_id(), "t00199:0:0");
  // The flag does not mean that more tasks exist: 6000 are stored and this full page of 200 leaves
  // it unset, while the filter below, which matches none of them, sets it.
  EXPECT_FALSE(page->truncated());
  Req none;
  none.set_status("claimed");
  auto empty = host_.query<Resp>("/korvel.storage.v1.Query/RepairTasks", none);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->tasks_size(), 0);
  EXPECT_TRUE(empty->truncated());
}

// The completion step runs after both sweeps: the block whose repair sweep expires a draining
// miner's last drain task also completes its drain.
TEST_F(RepairScenario, ADrainWhoseLastTaskExpiresCompletesInThatBlock) {
  startWith(0);
  // Exactly the escrow, so the refund can be paid and nothing is left over.
  ASSERT_TRUE(host_.fund(chain::moduleAddress("storage"),
                         chain::Coins::of(std::string(kDenom), math::Int(70))));
  write([&](chain::Context& ctx) -> Result<void> {
    v1::Miner d = eligible(drainer_);
    d.mutable_drain()->set_active(true);
    d.mutable_drain()->set_escrow("70");
    // Far beyond the blocks run here, so no drain round falls due and adds another task.
    d.mutable_drain()->set_next_round_unix(kT0 + 1'000'000);
    if (auto r = keeper_.SetMiner(ctx, d); !r) return r;
    // The drain is set up by hand, so its index entries are written by hand too: the miner here,
    // and the pair of miner and task id after the task.
    if (auto r = keeper_.indexes().drainingMiners.set(ctx, drainer_); !r) return r;
    v1::RepairTask t;
    t.set_task_id("gone:0:0");
    t.set_intent_id("gone");
    t.set_reason(std::string(kReasonMinerDrain));
    t.set_status(std::string(kRepairPending));
    t.set_deadline_unix(kT0 + 30);
    t.set_drain_miner_address(drainer_);
    if (auto r = SetRepairTask(keeper_, ctx, t); !r) return r;
    return keeper_.indexes().drainTasksByMiner.set(ctx, {drainer_, t.task_id()});
  });
  // A block at the deadline itself, kT0 + 30, does not expire the task; the next second does.
  EXPECT_TRUE(ofType(run(kT0 + 30).endEvents, "korvel.storage.miner_drain_completed").empty());
  BlockResult b = run(kT0 + 31);
  auto expired = ofType(b.endEvents, "korvel.storage.repair_task_expired");
  auto done = ofType(b.endEvents, "korvel.storage.miner_drain_completed");
  ASSERT_EQ(expired.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  // Both pointers lead into b.endEvents, so the lower address is the earlier event: the expiry
  // comes before the completion.
  EXPECT_LT(expired[0], done[0]);
  // The expired task paid nobody, so the full escrow of 70 goes back, and the drainer's account,
  // empty until now, holds just that.
  EXPECT_EQ(attr(*done[0], "refund_wei"), "70");
  EXPECT_EQ(attr(*done[0], "status"), "exited");  // no cooldown: the stake is paid at once
  EXPECT_EQ(balance(drainAccount_), math::Int(70));
}

}  // namespace
}  // namespace korvel::storage::testing
