// The repair executor in the real program against the fake network: holders on loopback serve
// a 4 + 2 segment whose slot 2 was lost; the miner claims the task, rebuilds the shard and
// completes it with a proof the fake chain checks.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "cmd/korvel-miner/e2e_accounts.h"
#include "cmd/korvel-miner/e2e_process.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "erasure/coder.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_network.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {
namespace e2e_repair_test {

namespace pb = ::korvel::storage::v1;
using namespace std::chrono_literals;
using e2e::kvl;
using e2e::MinerProcess;
using e2e::TempDir;
using korvel::testing::BroadcastScript;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;
using korvel::testing::HttpExchange;
using korvel::testing::LoopbackHttpServer;

// Used twice: SetUp derives address_ from it and start() feeds it to the program, so address_ is
// the account the program acts for.
constexpr char kKey[] = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr char kIntent[] = "intent-r1";
constexpr size_t kShardLen = 9000;

// Fills four data shards with a pattern and lets the coder write the two parity shards in place
// through spans, so the vector must not be resized meanwhile. The shift term keeps the pattern
// from repeating every 256 bytes. For shard 2, byte 128: 118 + 1664 + 1 = 1783, stored as 247.
std::vector<Bytes> encodeSegment() {
  std::vector<Bytes> shards(6, Bytes(kShardLen));
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < kShardLen; ++j)
      shards[i][j] = static_cast<uint8_t>(i * 59 + j * 13 + (j >> 7));
  }
  auto coder = erasure::Coder::create(4, 2).value();
  std::vector<BytesView> data(shards.begin(), shards.begin() + 4);
  std::vector<std::span<uint8_t>> parity{shards[4], shards[5]};
  EXPECT_TRUE(coder.encode(data, parity).has_value());
  return shards;
}

// One holder: serves one shard's bytes, garbage, or a refusal.
struct Holder {
  enum class Mode { Good, Garbage, Refuse };
  // The handler reads bytes through the captured this, so a Holder must stay at its address; the
  // fixture keeps each one behind a unique_ptr. Garbage has the length of the real shard, so a
  // size check alone does not expose it.
  Holder(Bytes shard, Mode mode)
      : bytes(std::move(shard)), server([this, mode](const HttpExchange&) {
          if (mode == Mode::Refuse) return HttpAnswer::text(403, "not serving");
          HttpAnswer a = HttpAnswer::text(
              200, mode == Mode::Good ? toString(bytes) : std::string(bytes.size(), '?'));
          a.contentType = "application/octet-stream";
          return a;
        }) {}
  // Declared before server, so it is filled before the server can answer and destroyed after the
  // server is gone.
  Bytes bytes;
  LoopbackHttpServer server;
};

class RepairRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This client only serves to turn kKey into its chain address; the transactions under test
    // come from the program.
    auto tx = TxClient::create(net_.gatewayUrl(), kKey, net_.chainId(), "wei", 1);
    ASSERT_TRUE(tx.has_value());
    address_ = (*tx)->address();
    net_.addAccount(address_, 11, 0, kvl(50));
    net_.setMiningParamsJson(
        R"({"min_miner_stake":"1000000000000000000000","min_miner_capacity_bytes":1000,)"
        R"("reward_capacity_bytes_per_kvl":1000})");
    pb::Intent intent;
    intent.set_intent_id(kIntent);
    intent.mutable_erasure()->set_data_shards(4);
    intent.mutable_erasure()->set_parity_shards(2);
    // The 4 + 2 layout stored here is what makes four source shards necessary for a rebuild, the
    // figure the second test finds in the log.
    net_.setIntent(intent);
  }

  // The chain queries for the pending repair tasks so far: one a scan.
  size_t pendingTaskScans() const {
    size_t n = 0;
    for (const auto& r : net_.requests(korvel::testing::Face::ChainNode)) {
      if (r.body.find("/korvel.storage.v1.Query/RepairTasks") != std::string::npos) ++n;
    }
    return n;
  }

  // Holders of every slot but 2, in the given modes.
  void holders(std::map<int, Holder::Mode> modes) {
    // Each slot gets its own server and a receipt pointing at it. The receipt carries the hash of
    // the true shard in every mode, so garbage bytes can be told from good ones by hashing them.
    // No receipt is made for slot 2 in these tests, which is what makes it the lost one.
    for (auto [slot, mode] : modes) {
      auto h = std::make_unique<Holder>(shards_[static_cast<size_t>(slot)], mode);
      pb::MinerReceipt r;
      r.set_intent_id(kIntent);
      r.set_miner_address(fmt::format("korvel1holder{}", slot));
      r.set_miner_endpoint(h->server.url());
      r.set_shard_index(slot);
      r.set_shard_hash(storage::ShardHash(shards_[static_cast<size_t>(slot)]));
      r.set_shard_size(static_cast<int64_t>(kShardLen));
      net_.addReceipt(r);
      holders_.push_back(std::move(h));
    }
  }

  // Describes the lost shard of segment 0. The id joins intent, segment and slot, giving
  // intent-r1:0:2, and the hash is that of the original shard, so a rebuild has to reproduce it
  // exactly. The reward of 10^18 base units is the 1 KVL the first test looks for in the log.
  pb::RepairTask task() const {
    pb::RepairTask t;
    t.set_task_id(std::string(kIntent) + ":0:2");
    t.set_intent_id(kIntent);
    t.set_shard_index(2);
    t.set_shard_hash(storage::ShardHash(shards_[2]));
    t.set_shard_size(static_cast<int64_t>(kShardLen));
    t.set_reason("missing_shard");
    t.set_status("pending");
    t.set_reward("1000000000000000000");
    return t;
  }

  // Starts the miner with a one-second repair scan and returns only once repair is enabled and the
  // miner is registered, so a task added afterwards meets a running executor. Concurrency, minimum
  // reward and task timeout have no flag here; the first wait therefore also pins their defaults.
  std::unique_ptr<MinerProcess> start() {
    // clang-format off
    std::vector<std::string> a{
        "-gateway", net_.gatewayUrl(), "-chain-rpc", net_.chainRpcUrl(), "-key-stdin",
        "-data", home_.path() + "/data", "-endpoint", "http://miner.test:9090",
        "-min-free-disk", "0", "-stake", "999_000000000000000000", "-prove-interval", "1m",
        "-claim=false", "-repair-interval", "1s"};
    // clang-format on
    auto p = std::make_unique<MinerProcess>(a, home_.path(), std::string(kKey) + "\n");
    EXPECT_TRUE(
        p->waitFor("repair: enabled interval=1s concurrency=2 min_reward=0 KVL "
                   "task_timeout=10m0s"))
        << p->err();
    EXPECT_TRUE(p->waitFor("miner registered")) << p->err();
    return p;
  }

  // Counts messages, not transactions: one broadcast body may carry several, and each one of the
  // given type adds one.
  size_t broadcastsOf(std::string_view type) const {
    size_t n = 0;
    for (const auto& b : net_.broadcasts()) {
      for (const auto& m : b.body.messages()) n += m.type_url() == type ? 1 : 0;
    }
    return n;
  }

  // Declared first and so destroyed last: the holders and the home directory go before the network
  // does. Each test's MinerProcess is a local and is gone before any of them.
  FakeNetwork net_;
  TempDir home_;
  std::string address_;
  std::vector<Bytes> shards_ = encodeSegment();
  std::vector<std::unique_ptr<Holder>> holders_;
};

// Leaves exactly the four sources a rebuild needs: slots 0, 1 and 5, and slot 4 through its second
// holder. Skipping the bad bytes of slot 3 and moving on to the next holder of slot 4 must both
// work, or only three shards remain and the task cannot complete.
TEST_F(RepairRunTest, RebuildsTheLostShardAndCompletesWithAProof) {
  using M = Holder::Mode;
  // Slot 3's only holder answers garbage; slot 4's first holder refuses and a second one serves.
  holders({{0, M::Good}, {1, M::Good}, {3, M::Garbage}, {4, M::Refuse}, {5, M::Good}});
  // Added by hand because holders() takes one mode per slot and derives the miner address from the
  // slot number, so it cannot give a slot two holders.
  auto extra = std::make_unique<Holder>(shards_[4], M::Good);
  pb::MinerReceipt r;
  r.set_intent_id(kIntent);
  r.set_miner_address("korvel1holder4b");
  r.set_miner_endpoint(extra->server.url());
  r.set_shard_index(4);
  r.set_shard_hash(storage::ShardHash(shards_[4]));
  r.set_shard_size(static_cast<int64_t>(kShardLen));
  net_.addReceipt(r);
  holders_.push_back(std::move(extra));

  auto p = start();
  const pb::RepairTask t = task();
  net_.addRepairTask(t);
  ASSERT_TRUE(p->waitFor("repair " + t.task_id() + ": completed (tx=", 60s)) << p->err();
  EXPECT_NE(p->err().find("receipt slot held; nominal reward 1 KVL"), std::string::npos)
      << p->err();

  const auto after = net_.repairTask(t.task_id()).value();
  EXPECT_EQ(after.status(), "completed");
  EXPECT_EQ(after.assignee(), address_);
  // Opens the directory the program was given with -data, to compare the stored shard itself
  // rather than trust the log.
  const ShardStore store(home_.path() + "/data/shards");
  EXPECT_EQ(store.readShard(kIntent, t.shard_hash()).value(), shards_[2]) << "byte-exact";
  // Exactly one of each message: a second claim or completion for the same task would fail here.
  EXPECT_EQ(broadcastsOf("/korvel.storage.v1.MsgClaimRepair"), 1u);
  EXPECT_EQ(broadcastsOf("/korvel.storage.v1.MsgCompleteRepair"), 1u);
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
}

// Slots 0, 3 and 5 are readable, slot 1 answers garbage and slot 4 refuses, which leaves 3 of the
// 4 shards needed. The miner has claimed the task by then, so the test checks that it reports the
// failure and sends no completion.
TEST_F(RepairRunTest, ThreeUsableHoldersAreNotEnoughAndTheClaimLapses) {
  using M = Holder::Mode;
  holders({{0, M::Good}, {1, M::Garbage}, {3, M::Good}, {4, M::Refuse}, {5, M::Good}});
  auto p = start();
  const pb::RepairTask t = task();
  net_.addRepairTask(t);
  // The message is matched in two pieces because the reason for the failed direct copy stands
  // between them.
  ASSERT_TRUE(p->waitFor("repair " + t.task_id() +
                             ": acquire shard (claim left to lapse): "
                             "direct copy failed (",
                         60s))
      << p->err();
  EXPECT_TRUE(
      p->waitFor("); reconstruction failed: only 3 of 4 required source shards readable "
                 "for segment 0 of intent intent-r1"))
      << p->err();
  // Nothing gives the claim back, so the task still reads as claimed on the chain.
  EXPECT_EQ(net_.repairTask(t.task_id())->status(), "claimed");
  EXPECT_EQ(broadcastsOf("/korvel.storage.v1.MsgCompleteRepair"), 0u);
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
}

// No holders are set up, as the claim is refused before any source shard is needed.
TEST_F(RepairRunTest, ChainRefusalOfTheClaimCoolsDown) {
  auto p = start();
  // The claim is the next transaction once the start-up announcement is through.
  ASSERT_TRUE(p->waitFor("announced endpoint")) << p->err();
  // Scripted only after the announcement has gone through; set earlier, the rejection would hit a
  // start-up transaction instead of the claim.
  net_.scriptBroadcast(BroadcastScript::reject(1101,
                                               "repair task claimed by korvel1other: "
                                               "invalid request"));
  const pb::RepairTask t = task();
  net_.addRepairTask(t);
  ASSERT_TRUE(p->waitFor("repair " + t.task_id() +
                             ": chain refused the claim (code=1101); "
                             "cooling down for 10m0s",
                         60s))
      << p->err();
  // Checked without waiting, so this line has to be logged no later than the cooling-down line
  // just seen.
  EXPECT_NE(p->err().find("repair " + t.task_id() + ": claim: broadcast rejected"),
            std::string::npos);
  // Scans go on (each one lists the pending tasks); the task is not claimed again while it
  // cools down.
  const size_t sent = net_.broadcasts().size();
  // Counting scans instead of sleeping a fixed time proves that the miner had three more chances
  // to claim and took none. At one scan a second this needs about 3 s of the 60 s allowed.
  const size_t scans = pendingTaskScans();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pendingTaskScans() < scans + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(pendingTaskScans(), scans + 3) << p->err();
  EXPECT_EQ(net_.broadcasts().size(), sent);
  // The refused claim left no mark on the chain: the task is still open to others.
  EXPECT_EQ(net_.repairTask(t.task_id())->status(), "pending");
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
}

}  // namespace
}  // namespace korvel::miner
