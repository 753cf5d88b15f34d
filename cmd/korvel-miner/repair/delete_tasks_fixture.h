/*
 * Gives tests a real Miner wired to a fake gateway and chain, plus helpers that set up both sides
 * of a delete and read back the result. A test stores bytes with put or putLegacy, builds a chain
 * record, derives the matching listing entry from it, and then checks the files on disk and the
 * confirmations broadcast. The miner starts without a chain query client, so withChain has to be
 * called before anything that relies on the chain's records or receipts.
 */
#pragma once
// A miner on the loopback fake network with its own data directory, and the small helpers the
// delete-task and clean-up tests build their boards from.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/chain_query_client.h"
#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/repair/delete_tasks.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "cmd/korvel-miner/store/shard_store_testdir.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_network.h"
#include "util/clock.h"
#include "util/files.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner::deletetest {

namespace pb = ::korvel::storage::v1;

inline constexpr char kKey[] = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

class DeleteFixture : public ::testing::Test {
 protected:
  void SetUp() override { makeMiner(systemClock()); }

  // Can be called again to swap in a miner on another clock. The data directory stays the same, so
  // stored shards survive, but the chain client does not and withChain must be repeated. A failed
  // assertion only leaves this helper, not the test that called it.
  void makeMiner(const Clock& clock) {
    auto tx = TxClient::create(net_.gatewayUrl(), kKey, net_.chainId(), "wei", 2'000'000);
    ASSERT_TRUE(tx.has_value());
    std::shared_ptr<TxClient> shared(std::move(*tx));
    net_.addAccount(shared->address(), 7, 0);
    auto m = Miner::create(net_.gatewayUrl(), shared, dir_.path() + "/data", clock);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    miner_ = std::move(*m);
  }
  void withChain() { miner_->setChain(std::make_shared<ChainQueryClient>(net_.chainRpcUrl())); }

  ShardStore store() const { return ShardStore(miner_->shardDir()); }

  // Stores some bytes under the intent; their hash.
  std::string put(const std::string& intent, const std::string& text) {
    const Bytes data(text.begin(), text.end());
    // The hash comes from the bytes alone, so putting one text under two intents gives two files
    // with the same hash.
    const std::string hash = storage::ShardHash(data);
    EXPECT_TRUE(store().putShard(intent, hash, data).has_value());
    return hash;
  }
  // A flat shard of the older layout, with a record naming recordIntent (none when empty).
  std::string putLegacy(const std::string& text, const std::string& recordIntent) {
    const Bytes data(text.begin(), text.end());
    const std::string hash = storage::ShardHash(data);
    // Written directly to the flat path, since putShard files a shard under an intent.
    EXPECT_TRUE(writeNewFile(store().legacyShardPath(hash), data).has_value());
    if (!recordIntent.empty()) {
      // Must match the path metaPathFor derives from the flat shard, or processDeleteTask would
      // leave the record behind.
      const std::string meta = miner_->shardDir() + "/" + hash + ".meta";
      EXPECT_TRUE(writeNewFile(meta, nlohmann::json{{"intent_id", recordIntent}}.dump()));
    }
    return hash;
  }
  bool exists(const std::string& path) const { return std::filesystem::exists(path); }
  bool stored(const std::string& intent, const std::string& hash) const {
    return exists(store().shardPath(intent, hash));
  }

  // The chain's record of a task of this miner.
  pb::DeleteTask chainTask(const std::string& id, const std::string& intent,
                           const std::string& hash, const std::string& status = "pending") const {
    // Only builds the record and does not register it with the fake network. Segment and shard
    // index stay 0 and the reason stays empty, so a drain test sets those itself.
    pb::DeleteTask t;
    t.set_task_id(id);
    t.set_intent_id(intent);
    t.set_miner_address(miner_->address());
    t.set_shard_hash(hash);
    t.set_status(status);
    t.set_deadline_unix(4'000'000'000);
    return t;
  }
  // The same task as the gateway lists it.
  static DeleteTaskView viewOf(const pb::DeleteTask& t) {
    // Copies each member the record and the listing share, so checkAgainstChain agrees with it
    // until a test changes one side.
    DeleteTaskView v;
    v.taskId = t.task_id();
    v.intentId = t.intent_id();
    v.shardHash = t.shard_hash();
    v.shardCid = t.shard_cid();
    v.status = t.status();
    v.deadline = t.deadline_unix();
    v.miner = t.miner_address();
    v.segmentIdx = t.segment_index();
    v.shardIdx = t.shard_index();
    v.reason = t.reason();
    return v;
  }
  void receipt(const std::string& intent, int32_t segment, int32_t shard, const std::string& hash,
               const std::string& miner) {
    // The miner is a parameter so that tests can also add receipts of other miners, which
    // drainSiblingHolds has to pass over.
    pb::MinerReceipt r;
    r.set_intent_id(intent);
    r.set_segment_index(segment);
    r.set_shard_index(shard);
    r.set_shard_hash(hash);
    r.set_miner_address(miner);
    net_.addReceipt(r);
  }

  // The confirmations sent, in order, with their transactions' gas and fee.
  struct Confirmation {
    pb::MsgCompleteDelete msg;
    uint64_t gas = 0;
    bool feeFree = false;
  };
  std::vector<Confirmation> confirmations() const {
    std::vector<Confirmation> out;
    for (const auto& b : net_.broadcasts()) {
      for (const auto& any : b.body.messages()) {
        // Fresh for each message, so nothing parsed from an earlier one carries over. Messages of
        // other types, or ones that do not parse, are left out of the result.
        Confirmation c;
        if (any.type_url() != "/korvel.storage.v1.MsgCompleteDelete" ||
            !c.msg.ParseFromString(any.value())) {
          continue;
        }
        c.gas = b.authInfo.fee().gas_limit();
        // Free means that the fee names no coins at all; the gas limit is set regardless.
        c.feeFree = b.authInfo.fee().amount().empty();
        out.push_back(c);
      }
    }
    return out;
  }
  std::vector<std::string> confirmedIds() const {
    // Keeps order and repeats, so a task confirmed twice shows up twice.
    std::vector<std::string> ids;
    for (const auto& c : confirmations()) ids.push_back(c.msg.task_id());
    return ids;
  }

  // Members are destroyed in reverse order, so the miner goes before the network it talks to and
  // the directory it writes in.
  testdir::TempDir dir_;
  korvel::testing::FakeNetwork net_;
  std::unique_ptr<Miner> miner_;
};

}  // namespace korvel::miner::deletetest
