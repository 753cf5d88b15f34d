// End-to-end: the real program's clean-up-only mode against the loopback fake network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "cmd/korvel-miner/e2e_accounts.h"
#include "cmd/korvel-miner/e2e_process.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_network.h"
#include "util/files.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {
namespace e2e_delete_test {

namespace fs = std::filesystem;
namespace pb = storage::v1;
using e2e::kvl;
using e2e::MinerProcess;
using e2e::TempDir;
using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the miner program as a child process in clean-up-only mode and judges it by its exit code,
// its log, the files left on disk and the transactions the fake network received. The fixture and
// the child share one data directory and one key: the tests fill the shard store and the board of
// delete tasks first, start the program, wait for it to exit and only then inspect the results.
// One test lets the board drain to its natural end. The other feeds the program a listing the
// chain does not confirm and stops it with a signal.
constexpr char kKey[] = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

class CleanupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This client sends nothing here. It only turns the key into the account address, which must
    // match the one the child derives from the same key on its stdin, or the tasks and receipts
    // would name a different miner.
    auto tx = TxClient::create(net_.gatewayUrl(), kKey, net_.chainId(), "wei", 1);
    ASSERT_TRUE(tx.has_value());
    address_ = (*tx)->address();
    net_.addAccount(address_, 11, 0, kvl(50));
    data_ = home_.path() + "/data";
  }

  std::vector<std::string> args(std::string idle) const {
    return {"-gateway",      net_.gatewayUrl(), "-chain-rpc", net_.chainRpcUrl(),
            "-key-stdin",    "-data",           data_,        "-cleanup-only",
            "-cleanup-idle", std::move(idle)};
  }

  // Builds a new store object per call over the directory the child uses, so path lookups after
  // the run refer to the child's own files.
  ShardStore store() const { return ShardStore(data_ + "/shards"); }
  std::string put(const std::string& intent, const std::string& text) {
    const Bytes data(text.begin(), text.end());
    const std::string hash = storage::ShardHash(data);
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(store().putShard(intent, hash, data).has_value());
    return hash;
  }
  // A flat shard of the older layout whose record names recordIntent.
  std::string putLegacy(const std::string& text, const std::string& recordIntent) {
    const Bytes data(text.begin(), text.end());
    const std::string hash = storage::ShardHash(data);
    EXPECT_TRUE(writeNewFile(store().legacyShardPath(hash), data).has_value());
    // The record sits beside the flat file and is what ties it to a deal; the flat path is built
    // from the hash alone.
    EXPECT_TRUE(writeNewFile(metaOf(hash), nlohmann::json{{"intent_id", recordIntent}}.dump()));
    return hash;
  }
  std::string metaOf(const std::string& hash) const { return data_ + "/shards/" + hash + ".meta"; }

  pb::DeleteTask task(const std::string& id, const std::string& intent, const std::string& hash,
                      const std::string& status = "pending") const {
    pb::DeleteTask t;
    t.set_task_id(id);
    t.set_intent_id(intent);
    t.set_miner_address(address_);
    t.set_shard_hash(hash);
    t.set_status(status);
    return t;
  }

  struct Confirmation {
    std::string taskId, signer;
    uint64_t gas = 0;
    bool feeFree = false;
  };
  // Decodes the completion messages out of the recorded broadcasts, in broadcast order. Gas and
  // fee belong to the transaction, so messages sharing one broadcast would report the same values.
  std::vector<Confirmation> confirmations() const {
    std::vector<Confirmation> out;
    for (const auto& b : net_.broadcasts()) {
      for (const auto& any : b.body.messages()) {
        pb::MsgCompleteDelete m;
        // The type URL is tested before parsing because protobuf may accept the bytes of a
        // different message type without an error.
        if (any.type_url() != "/korvel.storage.v1.MsgCompleteDelete" ||
            !m.ParseFromString(any.value())) {
          continue;
        }
        out.push_back({m.task_id(), m.signer(), b.authInfo.fee().gas_limit(),
                       b.authInfo.fee().amount().empty()});
      }
    }
    return out;
  }

  FakeNetwork net_;
  TempDir home_;
  std::string address_;
  std::string data_;
};

TEST_F(CleanupRunTest, RemovesConfirmsAndEndsWhenTheBoardDrains) {
  const std::string stored = put("intent-1", "a stored shard");
  // Never stored, so this task covers a shard that is already absent: it still has to be
  // confirmed.
  const std::string gone = storage::ShardHash(Bytes{1, 2, 3});
  const std::string byCidText = "a shard named by its CID";
  const std::string byCid = put("intent-2", byCidText);
  const std::string cid = rawCIDForBytes(Bytes(byCidText.begin(), byCidText.end()));
  const std::string legacyMine = putLegacy("a flat shard of intent-3", "intent-3");
  // The task below asks for this hash under intent-3 while the record says intent-9. The task
  // completes, yet the file and its record must stay.
  const std::string legacyOther = putLegacy("a flat shard of intent-9", "intent-9");
  const std::string expired = put("intent-4", "an expired task's shard");
  // A drain hand-over whose bytes another slot of the deal still holds here.
  const std::string drained = put("intent-5", "two slots, one file");
  // One message is reused for two receipts: slot 0, the default index, now belongs to the new
  // holder, and slot 1 with the same hash belongs to this miner. That second receipt is why the
  // drained bytes must be kept.
  pb::MinerReceipt r;
  r.set_intent_id("intent-5");
  r.set_shard_hash(drained);
  r.set_miner_address("korvel1newholder");
  net_.addReceipt(r);
  r.set_shard_index(1);
  r.set_miner_address(address_);
  net_.addReceipt(r);

  net_.addDeleteTask(task("intent-1:0:0", "intent-1", stored));
  net_.addDeleteTask(task("intent-1:0:1", "intent-1", gone));
  // The hash is left empty, so the program has to find the file from the CID alone.
  pb::DeleteTask cidOnly = task("intent-2:0:0", "intent-2", "");
  cidOnly.set_shard_cid(cid);
  net_.addDeleteTask(cidOnly);
  net_.addDeleteTask(task("intent-3:0:0", "intent-3", legacyMine));
  net_.addDeleteTask(task("intent-3:0:1", "intent-3", legacyOther));
  net_.addDeleteTask(task("intent-4:0:0", "intent-4", expired, "expired"));
  pb::DeleteTask drain = task("drain:intent-5:0:0", "intent-5", drained);
  drain.set_reason("miner_drain");
  net_.addDeleteTask(drain);

  MinerProcess p(args("0s"), home_.path(), std::string(kKey) + "\n");
  ASSERT_EQ(p.waitExit(), 0) << p.err();
  const auto logs = p.logMessages();
  EXPECT_THAT(logs, Contains(fmt::format(
                        "cleanup-only: removing shards of finished deals for {} from {}/shards",
                        address_, data_)));
  const std::vector<std::string> status = [&] {
    std::vector<std::string> out;
    for (const auto& l : logs) {
      if (l.starts_with("cleanup-status: ")) out.push_back(l);
    }
    return out;
  }();
  // Six tasks are pending: two each for intent-1 and intent-3, one for intent-2 and the drain.
  // "removed" is 1 for the expired task's file, not for the files deleted under pending tasks. The
  // second round still lists the expired task but finds no file to remove, so it reports 0.
  EXPECT_EQ(
      status,
      (std::vector<std::string>{
          R"(cleanup-status: {"pending":6,"completed":6,"expired":1,"removed":1,"failed":0,"left":0})",
          R"(cleanup-status: {"pending":0,"completed":0,"expired":1,"removed":0,"failed":0,"left":0})"}))
      << p.err();
  // Calling back() on an empty vector is undefined, so an empty log has to stop the test here.
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "cleanup-done: completed=6 removed=1 failed=0") << p.err();

  // The intent-2 line names the CID, since that task carried no hash.
  for (const auto& line : {
           fmt::format("deleted shard {} for intent intent-1 (task intent-1:0:0)", stored),
           fmt::format("deleted shard {} for intent intent-1 (task intent-1:0:1)", gone),
           fmt::format("deleted shard {} for intent intent-2 (task intent-2:0:0)", cid),
           fmt::format("deleted shard {} for intent intent-3 (task intent-3:0:0)", legacyMine),
           fmt::format("removed expired shard {} for intent intent-4 (task intent-4:0:0)", expired),
           fmt::format("drain hand-over: kept shard {} for intent intent-5 (task "
                       "drain:intent-5:0:0): a sibling slot still holds these bytes",
                       drained),
           fmt::format("drain hand-over: confirmed slot release for shard {} intent intent-5 "
                       "(task drain:intent-5:0:0); local bytes kept for a sibling slot",
                       drained),
       }) {
    EXPECT_THAT(logs, Contains(line));
  }

  EXPECT_FALSE(fs::exists(store().shardPath("intent-1", stored)));
  // The deal's directory must go too once its last shard is deleted.
  EXPECT_FALSE(fs::exists(store().shardDirFor("intent-1")));
  EXPECT_FALSE(fs::exists(store().shardPath("intent-2", byCid)));
  EXPECT_FALSE(fs::exists(store().legacyShardPath(legacyMine)));
  EXPECT_FALSE(fs::exists(metaOf(legacyMine)));
  EXPECT_TRUE(fs::exists(store().legacyShardPath(legacyOther)));
  EXPECT_TRUE(fs::exists(metaOf(legacyOther)));
  EXPECT_FALSE(fs::exists(store().shardPath("intent-4", expired)));
  EXPECT_TRUE(fs::exists(store().shardPath("intent-5", drained)));

  std::vector<std::string> ids;
  for (const auto& c : confirmations()) {
    ids.push_back(c.taskId);
    EXPECT_EQ(c.signer, address_);
    EXPECT_EQ(c.gas, 500'000u);
    EXPECT_TRUE(c.feeFree) << c.taskId;
  }
  // Exact equality also proves that no task was confirmed twice and that expired intent-4 was not
  // confirmed at all. The expected order is by task id, so the drain task comes first although it
  // was added last.
  EXPECT_EQ(ids, (std::vector<std::string>{"drain:intent-5:0:0", "intent-1:0:0", "intent-1:0:1",
                                           "intent-2:0:0", "intent-3:0:0", "intent-3:0:1"}));
  for (const auto& id : ids) EXPECT_EQ(net_.deleteTask(id)->status(), "completed") << id;
  EXPECT_EQ(net_.deleteTask("intent-4:0:0")->status(), "expired");
}

TEST_F(CleanupRunTest, AListingTheChainDoesNotBackKeepsTheShardAndAnInterruptEndsCleanly) {
  const std::string kept = put("intent-6", "a shard this miner is paid to keep");
  // Replaces the gateway's pending list with a task that was never added to the network, so the
  // listing and the chain disagree.
  net_.failRoute(
      Face::Gateway, "GET", "/delete-tasks?status=pending",
      HttpAnswer::json(
          200,
          nlohmann::json{
              {"tasks", {{{"task_id", "forged"}, {"intent_id", "intent-6"}, {"shard_hash", kept}}}}}
              .dump()));
  MinerProcess p(args("1m"), home_.path(), std::string(kKey) + "\n");
  // Waiting for the first status line ensures a round has finished before the interrupt; an
  // earlier signal could end the run before the lines checked below were logged.
  ASSERT_TRUE(p.waitFor("cleanup-status: ")) << p.err();
  p.signal(SIGINT);
  EXPECT_EQ(p.waitExit(), 0) << p.err();
  const auto logs = p.logMessages();
  EXPECT_THAT(logs, Contains("cleanup task forged: the chain does not list it for this miner; "
                             "keeping the shard"));
  // The unconfirmed task counts as failed and is still left, with nothing completed or removed.
  EXPECT_THAT(
      logs,
      Contains(
          R"(cleanup-status: {"pending":1,"completed":0,"expired":0,"removed":0,"failed":1,"left":1})"));
  // An interrupted run exits with 0 but must not claim that the clean-up finished.
  EXPECT_THAT(logs, Not(Contains(HasSubstr("cleanup-done"))));
  EXPECT_TRUE(fs::exists(store().shardPath("intent-6", kept)));
  EXPECT_TRUE(confirmations().empty());
}

}  // namespace
}  // namespace korvel::miner
