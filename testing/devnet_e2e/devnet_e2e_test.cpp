// End-to-end on the devnet: three real miner processes register and announce, a user stores a
// 1 MiB file as a 4+2 deal, the module's epoch close challenges the shards and records every
// miner's proofs as valid; a miner that lost its shards fails its next challenges and is degraded,
// which its own -status shows; forged transactions of a miner's account are refused with a
// node's codes while the daemon goes on; terminating the deal files delete tasks that every miner's
// delete loop carries out and confirms; and every coin the road moved through the storage module
// was booked, as its solvency audit finds.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "cmd/korvel-miner/e2e_accounts.h"
#include "cmd/korvel-miner/e2e_process.h"
#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/devnet/devnet.h"
#include "testing/devnet_e2e/devnet_miners.h"
#include "testing/devnet_e2e/solvency_audit.h"
#include "testing/devnet_user/user_driver.h"
#include "util/hex.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/params.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using miner::e2e::freePort;
using miner::e2e::kvl;
using miner::e2e::MinerProcess;
using miner::e2e::TempDir;
namespace v1 = ::korvel::storage::v1;

constexpr int kMiners = 3;

Secp256k1PrivateKey keyOf(std::string_view seed) { return devnetKeyOf(seed); }
std::string bech32Of(const Secp256k1PrivateKey& key) { return devnetBech32Of(key); }

v1::Params shortEpochs() {
  v1::Params p = devnetShortEpochs();
  p.set_degrade_after_failed_epochs(1);
  p.set_degraded_recovery_proofs(100);  // the most allowed: it stays degraded while the test looks
  return p;
}

class DevnetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    DevnetOptions o;
    o.blockInterval = 1s;
    o.params = shortEpochs();
    for (int i = 0; i < kMiners; ++i) o.loopbackHosts.insert(fmt::format("miner{}.example.net", i));
    auto net = Devnet::start(o);
    ASSERT_TRUE(net) << net.error().text();
    net_ = std::move(*net);
    const EthAddress u = ethAddress(user_.publicKey());
    ASSERT_TRUE(net_->fund(BytesView(u.data(), u.size()), kvl(1'000'000)));
    for (int i = 0; i < kMiners; ++i) {
      keys_.push_back(keyOf(fmt::format("devnet e2e miner {}", i)));
      const EthAddress a = ethAddress(keys_.back().publicKey());
      ASSERT_TRUE(net_->fund(BytesView(a.data(), a.size()), kvl(10'000)));
      homes_.push_back(std::make_unique<TempDir>());
    }
  }

  std::string dataOf(int i) const { return homes_[i]->path() + "/data"; }

  std::vector<std::string> minerArgs(int i, uint16_t httpPort) const {
    // clang-format off
    return {"-gateway", net_->gatewayUrl(), "-chain-rpc", net_->chainRpcUrl(), "-key-stdin",
            "-data", dataOf(i), "-addr", fmt::format("127.0.0.1:{}", httpPort),
            "-endpoint", fmt::format("http://miner{}.example.net:{}", i, httpPort),
            "-min-free-disk", "0", "-disk-reserve", "0", "-capacity", "2000000000",
            "-stake", "1000000000000000000000", "-prove-interval", "2s", "-repair=false",
            "-claim=false", "-capacity-scale-interval", "0",
            "-p2p-listen", fmt::format("/ip4/127.0.0.1/tcp/{}", freePort())};
    // clang-format on
  }
  std::string keyText(int i) const { return hexEncode(keys_[i].secretBytes()) + "\n"; }

  std::optional<v1::Miner> minerRecord(int i) const {
    v1::QueryMinerRequest req;
    req.set_miner_address(bech32Of(keys_[i]));
    auto r = net_->query<v1::QueryMinerResponse>("/korvel.storage.v1.Query/Miner", req);
    if (!r) return std::nullopt;
    return r->miner();
  }
  std::vector<v1::Challenge> challengesOf(const std::string& intentId) const {
    v1::QueryChallengesRequest req;
    auto r = net_->query<v1::QueryChallengesResponse>("/korvel.storage.v1.Query/Challenges", req);
    std::vector<v1::Challenge> out;
    if (!r) return out;
    for (const auto& c : r->challenges()) {
      if (c.intent_id() == intentId) out.push_back(c);
    }
    return out;
  }
  std::optional<v1::Proof> proofOf(const std::string& challengeId) const {
    auto view = net_->queryView();
    return ::korvel::storage::GetProof(net_->storageKeeper(), view.ctx, challengeId);
  }
  miner::AccountState accountOf(int i) const {
    auto view = net_->queryView();
    const EthAddress a = ethAddress(keys_[i].publicKey());
    auto acct = net_->accounts().get(view.ctx, BytesView(a.data(), a.size()));
    return acct ? miner::AccountState{acct->account_number(), acct->sequence()}
                : miner::AccountState{};
  }
  uint64_t sequenceOf(int i) const { return accountOf(i).sequence; }
  // The gateway's code for a transaction of miner i signed for sequence (or with its
  // signature spoiled).
  uint32_t forged(int i, uint64_t sequence, bool spoil) const {
    auto tx = miner::TxClient::create(net_->gatewayUrl(), hexEncode(keys_[i].secretBytes()),
                                      net_->chainId(), "wei", 400'000);
    EXPECT_TRUE(tx);
    if (!tx) return 0;
    auto m = std::make_shared<v1::MsgAdjustCapacity>();
    m->set_signer(bech32Of(keys_[i]));
    m->set_new_capacity_bytes(3'000'000'000);
    cosmos::base::v1beta1::Coin fee;
    fee.set_denom("wei");
    fee.set_amount(std::to_string(400'000ull * net_->accounts().minGasPriceWei()));
    auto signedTx = (*tx)->buildSigned({m}, 400'000, {fee}, {accountOf(i).accountNumber, sequence});
    EXPECT_TRUE(signedTx);
    if (!signedTx) return 0;
    if (spoil) signedTx->signature[7] ^= 0x10;
    auto answer = nlohmann::json::parse(
        net_->broadcast(miner::TxClient::broadcastDocument(*signedTx)).body, nullptr, false);
    return answer.is_object() ? answer.value("code", 0u) : 0;
  }
  int minerIndex(const std::string& address) const {
    for (int i = 0; i < kMiners; ++i) {
      if (bech32Of(keys_[i]) == address) return i;
    }
    return -1;
  }

  std::unique_ptr<Devnet> net_;
  const Secp256k1PrivateKey user_ = keyOf("devnet e2e user");
  std::vector<Secp256k1PrivateKey> keys_;
  std::vector<std::unique_ptr<TempDir>> homes_;
  Context ctx_;
};

TEST_F(DevnetE2E, ADealIsStoredProvenDegradedAndDeleted) {
  takeSolvencyBaseline(*net_);
  std::vector<std::unique_ptr<MinerProcess>> miners;
  for (int i = 0; i < kMiners; ++i) {
    miners.push_back(std::make_unique<MinerProcess>(minerArgs(i, freePort()), homes_[i]->path(),
                                                    keyText(i)));
  }
  // Registered and announced with a peer id: placeable.
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < kMiners; ++i) {
          auto m = minerRecord(i);
          if (!m || m->status() != "active" || m->peer_id().empty()) return false;
        }
        return true;
      },
      60s))
      << miners[0]->err();

  UserDriverOptions uo;
  uo.gateway = net_->gatewayUrl();
  uo.chainRpc = net_->chainRpcUrl();
  uo.chainId = net_->chainId();
  auto driver = UserDriver::create(uo, user_);
  ASSERT_TRUE(driver) << driver.error().text();
  Bytes file(1 << 20);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>((i * 131 + i / 4096) % 251);
  auto intentId = (*driver)->store(ctx_, "e2e.bin", file);
  ASSERT_TRUE(intentId) << intentId.error().text() << "\n" << miners[0]->err();
  auto deal = (*driver)->readDeal(ctx_, *intentId);
  ASSERT_TRUE(deal) << deal.error().text();
  EXPECT_EQ(deal->storage_status(), "active");
  ASSERT_EQ(deal->assignments_size(), 6);

  // The next epoch close challenges the deal's shards; every daemon proves its own.
  std::vector<v1::Challenge> first;
  ASSERT_TRUE(eventually(
      [&] {
        first = challengesOf(*intentId);
        return !first.empty();
      },
      30s));
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& c : first) {
          auto p = proofOf(c.challenge_id());
          if (!p || !p->success()) return false;
        }
        return true;
      },
      30s))
      << miners[0]->err();

  // Transactions of a miner's account with a wrong sequence or a bad signature are refused
  // with a node's codes; the daemon's own sending is untouched and goes on.
  // The sender holds a slot of the deal, so it has its own transactions still to send.
  const int sender = minerIndex(deal->assignments(0).miner_address());
  ASSERT_GE(sender, 0);
  const uint64_t before = sequenceOf(sender);
  EXPECT_EQ(forged(sender, before + 7, false), 32u);
  EXPECT_EQ(forged(sender, before, true), 4u);

  // The shard files of one miner go: its next challenges of them fail and degrade it. A proof
  // accepted in between ends a run of failures, so every slot it holds of the deal goes.
  const v1::Challenge& victim = first.front();
  const int lost = minerIndex(victim.miner_address());
  ASSERT_GE(lost, 0);
  const miner::ShardStore lostStore(dataOf(lost) + "/shards");
  ASSERT_TRUE(std::filesystem::remove(lostStore.shardPath(*intentId, victim.shard_hash())));
  for (const auto& a : deal->assignments()) {
    if (a.miner_address() == victim.miner_address()) {
      std::filesystem::remove(lostStore.shardPath(*intentId, a.shard_hash()));
    }
  }
  ASSERT_TRUE(eventually(
      [&] {
        auto m = minerRecord(lost);
        return m && m->status() == "degraded";
      },
      120s))
      << miners[lost]->err();
  MinerProcess status({"-gateway", net_->gatewayUrl(), "-status", "-miner", bech32Of(keys_[lost])},
                      homes_[lost]->path());
  ASSERT_EQ(status.waitExit(30s), 0) << status.err();
  EXPECT_NE((status.out() + status.err()).find("degraded"), std::string::npos)
      << status.out() << status.err();

  // Terminated: delete tasks for every slot, each carried out and confirmed by its miner.
  ASSERT_TRUE((*driver)->terminate(ctx_, *intentId));
  auto tasks = [&] {
    v1::QueryDeleteTasksRequest req;
    auto r = net_->query<v1::QueryDeleteTasksResponse>("/korvel.storage.v1.Query/DeleteTasks", req);
    std::vector<v1::DeleteTask> out;
    if (!r) return out;
    for (const auto& t : r->tasks()) {
      if (t.intent_id() == *intentId) out.push_back(t);
    }
    return out;
  };
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = tasks();
        if (all.empty()) return false;
        for (const auto& t : all) {
          if (t.status() != "completed") return false;
        }
        return true;
      },
      90s))
      << miners[0]->err();
  // The daemon whose account saw the forged transactions went on sending: its delete
  // confirmations got in.
  EXPECT_GT(sequenceOf(sender), before) << miners[sender]->err();
  for (const auto& a : deal->assignments()) {
    const int i = minerIndex(a.miner_address());
    ASSERT_GE(i, 0);
    EXPECT_FALSE(std::filesystem::exists(
        miner::ShardStore(dataOf(i) + "/shards").shardPath(*intentId, a.shard_hash())));
  }
  expectNoSolvencyMismatch(*net_);
}

}  // namespace
}  // namespace korvel::testing
