// The road of a storage proof on the chain test host with the services this build has: a miner
// commits the receipts it signed, the epoch close draws challenges on them, the miner answers
// with proofs built over its shard bytes, and a miner that lost its shards fails, is degraded
// and slashed. Everything goes through real transactions and blocks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "korvel/storage/v1/tx.pb.h"
#include "legacysign/committed_receipt_fixture.h"
#include "legacysign/receipt.h"
#include "testing/chain_host/chain_host.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/keeper/supervision/miner_fixture.h"
#include "x/storage/keeper/supervision/proof_fixture.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/params.h"
#include "x/storage/types/record_codec.h"
#include "x/storage/types/segment_path_fixture.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage::testing {
namespace proof_scenario_test {

using ::korvel::testing::Tx;
using ::korvel::testing::TxResult;

constexpr int64_t kStake = 50;
constexpr int64_t kT0 = kGenesisTime + 10;
constexpr int64_t kEpoch = 60;
constexpr int64_t kProofDeadline = 300;
constexpr int kShards = 6;
constexpr int64_t kShardSize = 10'000;  // a 40000-byte segment over four data shards

Bytes shardData(int shard) {
  Bytes out(kShardSize);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((i * 31 + shard * 17) % 251);
  return out;
}

class ProofRoad : public StorageHostTest<ModuleServices> {
 protected:
  ProofRoad() {
    for (int i = 0; i < kShards; ++i) {
      data_.push_back(shardData(i));
      hashes_.push_back(ShardHash(data_.back()));
    }
  }

  void start() {
    v1::GenesisState g;
    v1::Params& p = *g.mutable_params();
    p = DefaultParams();
    p.set_min_miner_stake(std::to_string(kStake));
    p.set_min_miner_capacity_bytes(1000);
    p.set_miner_cooldown_seconds(0);
    p.set_reward_capacity_bytes_per_kvl(0);
    p.set_base_fee_per_byte_per_day("1");
    p.set_fixed_fee_per_intent("100");
    p.set_create_intent_fee_per_gib("7");
    *p.mutable_service_fees() = v1::ServiceFees{};
    p.mutable_service_fees()->set_create_intent("3");  // all empty would read as the defaults
    p.mutable_service_fees()->set_batch_commit("2");
    p.set_epoch_interval_seconds(kEpoch);
    p.set_epoch_challenges(3);
    p.set_proof_deadline_seconds(kProofDeadline);
    p.set_proof_failure_slash_bps(100);
    p.set_degrade_after_failed_epochs(1);  // the degrade window is one epoch
    StorageHostTest::start(*host_.codec().toJson(g));
  }

  TxResult deliverOne(const Tx& tx, int64_t timeUnix) {
    auto b = host_.runBlock({tx}, {.timeUnix = timeUnix});
    EXPECT_TRUE(b) << b.error().text();
    return b ? b->txs.at(0) : TxResult{};
  }
  void emptyBlock(int64_t timeUnix) {
    auto b = host_.runBlock({}, {.timeUnix = timeUnix});
    ASSERT_TRUE(b) << b.error().text();
  }

  // One miner registered, one intent of one segment placed on it, its six receipts committed
  // and the deal made live; then the block that closes the first epoch draws the challenges.
  void storeOneSegment() {
    ASSERT_TRUE(host_.fund(minerAccount_, chain::Coins::of(std::string(kDenom), 1'000'000)));
    v1::MsgRegisterMiner reg;
    reg.set_signer(miner_);
    reg.set_endpoint("https://miner.example.net");
    reg.set_capacity_bytes(1ull << 40);
    reg.set_stake(std::to_string(kStake));
    reg.set_public_key(compressedHex(key_));
    auto registered = deliverOne(Tx::of({minerAccount_}, reg), kT0);
    ASSERT_TRUE(registered.ok()) << registered.log;

    ASSERT_TRUE(host_.fund(user_, chain::Coins::of(std::string(kDenom), 1'000'000)));
    v1::MsgCreateIntent create;
    create.set_signer(chain::accAddressToBech32(user_));
    create.set_file_size(4 * kShardSize);
    create.set_segment_size(4 * kShardSize);
    create.set_file_root(hexEncode(Bytes(32, 0xee)));
    create.add_segment_roots(MerkleRoot(hashes_));
    create.mutable_policy()->set_duration_seconds(86400);
    auto created = deliverOne(Tx::of({user_}, create), kT0 + 5);
    ASSERT_TRUE(created.ok()) << created.log;
    intent_ = created.response<v1::MsgCreateIntentResponse>(0)->intent_id();

    v1::MsgBatchCommit commit;
    commit.set_signer(chain::accAddressToBech32(user_));
    commit.set_intent_id(intent_);
    for (int i = 0; i < kShards; ++i) *commit.add_receipts() = signedReceipt(i, create);
    auto committed = deliverOne(Tx::of({user_}, commit), kT0 + 10);
    ASSERT_TRUE(committed.ok()) << committed.log;

    // Finalizing is not in this build: the deal is made live the way it leaves it, its
    // receipts counted as stored.
    write([&](chain::Context& ctx) -> Result<void> {
      auto intent = keeper_.GetIntent(ctx, intent_);
      if (!intent) return fail("intent missing");
      intent->set_status("finalized");
      intent->set_storage_status("active");
      if (auto r = keeper_.SetIntent(ctx, *intent); !r) return r;
      return keeper_.adjustIntentStoredBytes(ctx, intent_, true);
    });
    emptyBlock(kT0 + kEpoch);  // closes epoch_1: epoch_2's challenges are drawn
  }

  v1::MinerReceipt signedReceipt(int shard, const v1::MsgCreateIntent& create) {
    const EthAddress eth = ethAddress(key_.publicKey());
    legacysign::MinerReceipt r;
    r.minerAddress = "0x" + hexEncode(eth);
    r.minerPublicKey = compressedHex(key_);
    r.user = chain::accAddressToBech32(user_);
    r.intentId = intent_;
    r.fileRoot = create.file_root();
    r.segmentId = 0;
    r.segmentRoot = create.segment_roots(0);
    r.shardIndex = shard;
    r.shardId = fmt::format("0-{}", shard);
    r.shardHash = hashes_[shard];
    r.shardCid = "cid-" + r.shardHash.substr(0, 8);
    r.shardSize = kShardSize;
    r.sectorCommitment = r.shardHash;
    r.minerSeal = MinerSeal(r.shardHash, miner_);
    r.expiresAtUnix = kT0 + 86400;
    r.minerEndpoint = "https://miner.example.net";
    r.merklePath = segmentPath(hashes_, static_cast<size_t>(shard));
    r.leafSize = 4096;
    EXPECT_TRUE(legacysign::SignReceipt(r, key_));
    return legacysign::testing::committedOf(r);
  }

  std::vector<v1::Challenge> challenges() {
    auto view = host_.queryView();
    std::vector<v1::Challenge> out;
    keeper_.IterateChallenges(view.ctx, [&](const v1::Challenge& c) {
      out.push_back(c);
      return false;
    });
    return out;
  }
  v1::Miner minerRecord() {
    auto view = host_.queryView();
    return keeper_.GetMiner(view.ctx, miner_).value_or(v1::Miner{});
  }
  Tx proofTx(const v1::Challenge& c) {
    return Tx::of({minerAccount_}, daemonProofOf(c, data_.at(c.shard_index())));
  }

  const Secp256k1PrivateKey key_ = keyOf("proof road miner");
  const Bytes minerAccount_ = accountOf(key_);
  const std::string miner_ = chain::accAddressToBech32(minerAccount_);
  const Bytes user_ = account(0x55);
  std::vector<Bytes> data_;
  std::vector<std::string> hashes_;
  std::string intent_;
};

TEST_F(ProofRoad, AProofFromTheShardBytesIsAcceptedUpToItsDeadline) {
  start();
  ASSERT_NO_FATAL_FAILURE(storeOneSegment());
  auto drawn = challenges();
  ASSERT_EQ(drawn.size(), 3u);
  const int64_t deadline = kT0 + kEpoch + kProofDeadline;
  for (const auto& c : drawn) {
    EXPECT_EQ(c.miner_address(), miner_);
    EXPECT_EQ(c.epoch_id(), "epoch_2");
    EXPECT_EQ(c.deadline_unix(), deadline);
    EXPECT_FALSE(c.expired());
  }

  auto atDeadline = deliverOne(proofTx(drawn[0]), deadline);
  ASSERT_TRUE(atDeadline.ok()) << atDeadline.log;
  auto resp = atDeadline.response<v1::MsgSubmitProofResponse>(0);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), "accepted");
  EXPECT_EQ(resp->challenge_id(), drawn[0].challenge_id());

  // The stored proof keeps the raw payload and drops what was only needed to judge it.
  auto view = host_.queryView();
  auto proof = GetProof(keeper_, view.ctx, drawn[0].challenge_id());
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->success());
  EXPECT_EQ(proof->submitted_at_unix(), deadline);
  EXPECT_EQ(proof->leaf_hashes_size(), 0);
  EXPECT_EQ(proof->leaf_payloads_base64_size(), 0);
  EXPECT_EQ(proof->merkle_path_size(), 0);
  EXPECT_EQ(proof->merkle_paths_size(), 0);
  ASSERT_EQ(proof->leaf_payloads_size(), 1);
  const int64_t leaf = drawn[0].leaf_index();
  const Bytes& bytes = data_.at(drawn[0].shard_index());
  const size_t start = static_cast<size_t>(leaf * 4096);
  const size_t length = std::min<size_t>(4096, bytes.size() - start);
  EXPECT_EQ(proof->leaf_payloads(0),
            std::string(reinterpret_cast<const char*>(bytes.data()) + start, length));

  // The answered challenge is closed; the two unanswered ones expired at the end of the
  // deadline's block and count as failures. (The epoch's retrieval probes run on their own,
  // shorter clock.)
  v1::Miner m = minerRecord();
  EXPECT_EQ(m.proof_success(), 1u);
  EXPECT_EQ(m.proof_failure(), 2u);
  EXPECT_EQ(m.consecutive_failures(), 2u);
  EXPECT_EQ(m.failed_since_unix(), deadline);  // swept at the end of the deadline's block
  for (const auto& c : challenges()) {
    if (c.epoch_id() == "epoch_2" && c.challenge_id().starts_with("ch_")) {
      EXPECT_TRUE(c.expired()) << c.challenge_id();
    }
  }
}

TEST_F(ProofRoad, AProofOneSecondAfterTheDeadlineIsRefused) {
  start();
  ASSERT_NO_FATAL_FAILURE(storeOneSegment());
  auto drawn = challenges();
  ASSERT_FALSE(drawn.empty());
  const int64_t deadline = drawn[0].deadline_unix();
  // No block ran at the deadline, so the challenge is still open when the proof arrives.
  auto late = deliverOne(proofTx(drawn[0]), deadline + 1);
  EXPECT_EQ(late.log, "challenge deadline passed: invalid request");
  EXPECT_EQ(minerRecord().proof_success(), 0u);
}

TEST_F(ProofRoad, AMinerThatLostItsShardsIsDegradedAndSlashed) {
  start();
  ASSERT_NO_FATAL_FAILURE(storeOneSegment());
  const int64_t firstDeadline = kT0 + kEpoch + kProofDeadline;
  emptyBlock(kT0 + 2 * kEpoch);  // epoch_3's challenges, due a minute after epoch_2's
  emptyBlock(firstDeadline + 1);  // epoch_2's challenges expire: the failure run starts
  v1::Miner failing = minerRecord();
  EXPECT_EQ(failing.failed_since_unix(), firstDeadline + 1);
  EXPECT_EQ(failing.status(), "active");
  EXPECT_EQ(failing.stake(), std::to_string(kStake));

  // A whole degrade window later the next failure slashes 1% of 50 wei, at least 1 wei.
  auto b = host_.runBlock({}, {.timeUnix = firstDeadline + 1 + kEpoch});
  ASSERT_TRUE(b) << b.error().text();
  v1::Miner slashed = minerRecord();
  EXPECT_EQ(slashed.status(), "degraded");
  EXPECT_EQ(slashed.stake(), std::to_string(kStake - 1));
  EXPECT_EQ(slashed.total_slashed(), "1");
  EXPECT_EQ(slashed.last_slash_at_unix(), firstDeadline + 1 + kEpoch);
  auto view = host_.queryView();
  auto pools = keeper_.GetRewardPools(view.ctx);
  ASSERT_TRUE(pools);
  EXPECT_EQ(pools->slashed_compensation(), "1");
  int slashes = 0;
  for (const auto& e : b->endEvents) {
    if (e.type != "korvel.storage.miner_slashed") continue;
    ++slashes;
    ASSERT_GE(e.attributes.size(), 8u);
    EXPECT_EQ(e.attributes[1].value, "1");
    EXPECT_EQ(e.attributes[4].value, std::to_string(kStake - 1));
    EXPECT_EQ(e.attributes[7].value, "false");  // the serving floor is 90% of 50 wei
  }
  EXPECT_EQ(slashes, 1);  // the cooldown holds for the other failures of the block
}

TEST_F(ProofRoad, UnansweredChallengesOpenRepairTasksForTheirSlots) {
  start();
  ASSERT_NO_FATAL_FAILURE(storeOneSegment());
  auto drawn = challenges();
  ASSERT_FALSE(drawn.empty());
  const int64_t deadline = drawn[0].deadline_unix();
  auto b = host_.runBlock({}, {.timeUnix = deadline + 1});
  ASSERT_TRUE(b) << b.error().text();
  auto view = host_.queryView();
  int created = 0;
  for (const auto& e : b->endEvents) created += e.type == "korvel.storage.repair_task_created";
  EXPECT_GT(created, 0);
  for (const auto& c : drawn) {
    if (!c.challenge_id().starts_with("ch_")) continue;
    auto task = keeper_.GetRepairTask(
        view.ctx, repairTaskId(c.intent_id(), c.segment_id(), c.shard_index()));
    ASSERT_TRUE(task) << c.challenge_id();
    EXPECT_EQ(task->reason(), "proof_timeout");
    EXPECT_EQ(task->status(), "pending");
    EXPECT_EQ(task->deadline_unix(), deadline + 1 + 259'200);
  }
}

}  // namespace
}  // namespace korvel::storage::testing
