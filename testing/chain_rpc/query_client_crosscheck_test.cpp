// The daemon's own chain query client against the storage module in the chain test host,
// through a node's JSON-RPC face on loopback: what the module answers is what the daemon
// decodes.

#include <gtest/gtest.h>

#include "cmd/korvel-miner/chain_access/chain_query_client.h"
#include "config/address.h"
#include "testing/chain_rpc/chain_rpc_server.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage::testing {
namespace {

using miner::ChainQueryClient;

// Fills the store once per test, then compares two routes to the same data: the client over HTTP,
// and direct through the host. The host lives in the base class, so it is built before rpc_ and
// destroyed after it.
class QueryClientCrossCheckTest : public StorageModuleTest {
 protected:
  void SetUp() override {
    start(genesisWith([](v1::Params& p) {
      // Two values unlikely to be defaults, so that reading them back shows the parameters came
      // from this genesis.
      p.set_epoch_interval_seconds(777);
      p.set_base_fee_per_byte_per_day("12345");
    }));
    miner_ = activeMiner(bech(0x51));
    miner_.set_endpoint("https://miner.example:8443");
    miner_.set_stake("250000000000000000000");
    miner_.set_used_bytes(300);
    intent_ = paidIntent("intent_cross", bech(0x41));
    intent_.set_locked_fee("900000000000000000");
    auto* a = intent_.add_assignments();
    a->set_miner_address(bech(0x51));
    a->set_shard_hash(std::string(64, 'c'));
    write([&](chain::Context& ctx) -> Result<void> {
      // The miner goes in before the receipts because AppendReceipt adds each size to the stored
      // record: 300 + 3 * 100 gives the 600 read back later.
      if (auto r = keeper_.SetMiner(ctx, miner_); !r) return r;
      if (auto r = keeper_.SetIntent(ctx, intent_); !r) return r;
      for (auto [seg, shard] : {std::pair{1, 0}, {0, 1}, {0, 0}}) {
        // The slots are written as (1,0), (0,1), (0,0), so a listing in slot order cannot come
        // from insertion order. The last digit of the hash is seg * 2 + shard, giving 2, 1 and 0,
        // which keeps the three hashes distinct.
        auto receipt = receiptOf("intent_cross", seg, shard, bech(0x51),
                                 std::string(63, 'c') + char('0' + seg * 2 + shard), 100);
        if (auto r = keeper_.AppendReceipt(ctx, receipt); !r) return r;
      }
      // Repair tasks as the repair subsystem stores them: the record under 0x09 + id.
      for (auto [id, status] : {std::pair{"intent_cross:0:2", "claimed"},
                                {"intent_cross:0:0", "open"},
                                {"intent_cross:0:1", "open"}}) {
        // The ids arrive as 2, 0, 1 and the first is claimed, so the open listing has to both
        // filter and order them.
        v1::RepairTask t;
        t.set_task_id(id);
        t.set_intent_id("intent_cross");
        t.set_status(status);
        t.set_reason("proof_timeout");
        t.set_reward("1000000000000000000");
        keeper_.store(ctx).set(repairTaskKey(id), encodeRecord(t));
      }
      return {};
    });
  }
  // The module's own answer on the same path.
  template <class Resp, class Req>
  std::string direct(const std::string& method, const Req& req) {
    auto r = host_.query<Resp>("/korvel.storage.v1.Query/" + method, req);
    EXPECT_TRUE(r) << r.error().text();
    // On failure the expectation has already recorded the error, and the empty text lets the test
    // go on to its own comparison.
    return r ? r->SerializeAsString() : "";
  }

  v1::Miner miner_;
  v1::Intent intent_;
  ::korvel::testing::ChainRpcServer rpc_{host_};
  // Takes its address from rpc_, so it has to be declared after it.
  ChainQueryClient client_{rpc_.url()};
  Context bg_;
};

TEST_F(QueryClientCrossCheckTest, TheDaemonReadsWhatTheModuleStores) {
  auto chainId = client_.chainID(bg_);
  ASSERT_TRUE(chainId) << chainId.error().text();
  EXPECT_EQ(*chainId, host_.chainId());

  auto params = client_.queryParams(bg_);
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(params->params().epoch_interval_seconds(), 777);
  EXPECT_EQ(params->params().base_fee_per_byte_per_day(), "12345");
  // Comparing serialized bytes covers the fields that the checks above do not name.
  EXPECT_EQ(params->SerializeAsString(),
            direct<v1::QueryParamsResponse>("Params", v1::QueryParamsRequest{}));

  auto intent = client_.intentForAuth(bg_, "intent_cross");
  ASSERT_TRUE(intent) << intent.error().text();
  EXPECT_EQ(intent->user(), bech(0x41));
  EXPECT_EQ(intent->locked_fee(), "900000000000000000");
  EXPECT_EQ(intent->paid_fee(), "0");  // the record codec writes absent amounts
  ASSERT_EQ(intent->assignments_size(), 1);
  EXPECT_EQ(intent->assignments(0).shard_hash(), std::string(64, 'c'));

  auto m = client_.queryMiner(bg_, bech(0x51));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->miner().endpoint(), "https://miner.example:8443");
  EXPECT_EQ(m->miner().stake(), "250000000000000000000");
  EXPECT_EQ(m->miner().used_bytes(), 600u);  // the three receipt slots added their sizes

  auto receipts = client_.queryIntentReceipts(bg_, "intent_cross");
  ASSERT_TRUE(receipts) << receipts.error().text();
  std::vector<std::pair<int, int>> slots;
  for (const auto& r : receipts->receipts()) slots.emplace_back(r.segment_index(), r.shard_index());
  // Segment comes before shard in the order, so (0,1) precedes (1,0).
  EXPECT_EQ(slots, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}}));
  v1::QueryReceiptsRequest byIntent;
  byIntent.set_intent_id("intent_cross");
  EXPECT_EQ(receipts->SerializeAsString(), direct<v1::QueryReceiptsResponse>("Receipts", byIntent));

  // Zero for both numbers gives the full listing, here the two open tasks.
  auto open = client_.queryRepairTasks(bg_, "open", 0, 0);
  ASSERT_TRUE(open) << open.error().text();
  ASSERT_EQ(open->returned(), 2u);
  EXPECT_EQ(open->tasks(0).task_id(), "intent_cross:0:0");
  EXPECT_EQ(open->tasks(1).task_id(), "intent_cross:0:1");
  EXPECT_FALSE(open->truncated());
  // One task is skipped and one returned, so the page holds the second open task.
  auto second = client_.queryRepairTasks(bg_, "open", 1, 1);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_EQ(second->tasks_size(), 1);
  EXPECT_EQ(second->tasks(0).task_id(), "intent_cross:0:1");
  // The claimed task is missing from the open listing but can still be read by its id.
  auto task = client_.queryRepairTaskWithRetry(bg_, "intent_cross:0:2");
  ASSERT_FALSE(task.error) << task.error->text();
  ASSERT_TRUE(task.task);
  EXPECT_EQ(task.task->status(), "claimed");
  EXPECT_EQ(task.task->reward(), "1000000000000000000");
}

TEST_F(QueryClientCrossCheckTest, RefusalsReachTheDaemonWithTheirCodeAndText) {
  // The same account as the stored miner, written in hex. The miner is filed under its bech32
  // text, so this form is not found.
  const std::string hex = config::Bech32ToLegacyAddress(bech(0x51)).value();
  auto byHex = client_.queryMiner(bg_, hex);
  ASSERT_FALSE(byHex);
  EXPECT_EQ(byHex.error().text(), "abci_query failed (code 1106): miner not found");

  // The module's wrapped message has to arrive whole, with the id in front and the base error at
  // the end.
  auto task = client_.queryRepairTask(bg_, "intent_cross:9:9");
  ASSERT_FALSE(task);
  EXPECT_EQ(
      task.error().text(),
      "abci_query failed (code 1101): repair task intent_cross:9:9 not found: invalid request");

  // No module serves this path, so the code is the framework's unknown-request code. Without a
  // nonzero code in the answer the client could take the refusal for an empty success.
  auto unknown =
      client_.abciQuery(bg_, "/korvel.storage.v1.Query/Nothing", v1::QueryEpochRequest{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "abci_query failed (code 6): unknown query path /korvel.storage.v1.Query/Nothing");
}

}  // namespace
}  // namespace korvel::storage::testing
