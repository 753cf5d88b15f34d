#pragma once
// What the end-to-end tests on the devnet share: a devnet with short epochs, funded miner keys
// and a user, real korvel-miner processes started against it, a user driver, and reads of the
// chain's records as the tests check them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "chain/address.h"
#include "cmd/korvel-miner/e2e_accounts.h"
#include "cmd/korvel-miner/e2e_process.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "korvel/storage/v1/query.pb.h"
#include "testing/devnet/devnet.h"
#include "testing/devnet_user/user_driver.h"
#include "util/hex.h"
#include "x/storage/keeper/supervision/challenge_records.h"

namespace korvel::testing {

inline Secp256k1PrivateKey devnetKeyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}
inline std::string devnetBech32Of(const Secp256k1PrivateKey& key) {
  const EthAddress a = ethAddress(key.publicKey());
  return chain::accAddressToBech32(BytesView(a.data(), a.size()));
}

// Epochs of 5 s whose challenges fall due 8 s after they are drawn, and floors every loopback
// miner meets. A challenge outlives its epoch: it expires by its own deadline alone, so a daemon
// proving every 2 s has the whole 8 s however short the epoch.
inline ::korvel::storage::v1::Params devnetShortEpochs() {
  auto p = devnetParams();
  p.set_min_miner_capacity_bytes(1000);
  p.set_miner_cooldown_seconds(0);
  p.set_miner_announce_ttl_seconds(0);
  p.set_epoch_interval_seconds(5);
  // The free announce allowance and the retrieval probes must fit in an epoch.
  p.set_miner_announce_min_free_interval_seconds(5);
  p.set_retrieval_probe_deadline_seconds(4);
  p.set_epoch_challenges(12);
  p.set_proof_deadline_seconds(8);
  return p;
}

// Polls fn every 250 ms until it holds or the time is up.
template <class F>
bool eventually(F fn, std::chrono::seconds within) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return fn();
}

class DevnetMinersTest : public ::testing::Test {
 protected:
  // The devnet, the user and `miners` miner keys, each funded; no process runs yet. tune may
  // set further options.
  void startNet(const ::korvel::storage::v1::Params& params, int miners, std::string_view tag,
                const std::function<void(DevnetOptions&)>& tune = {}) {
    DevnetOptions o;
    o.blockInterval = std::chrono::seconds(1);
    o.params = params;
    if (tune) tune(o);
    for (int i = 0; i < miners; ++i) o.loopbackHosts.insert(hostOf(i));
    auto net = Devnet::start(o);
    ASSERT_TRUE(net) << net.error().text();
    net_ = std::move(*net);
    user_ = devnetKeyOf(fmt::format("devnet {} user", tag));
    ASSERT_TRUE(net_->fund(addressBytes(*user_), miner::e2e::kvl(1'000'000)));
    for (int i = 0; i < miners; ++i) {
      keys_.push_back(devnetKeyOf(fmt::format("devnet {} miner {}", tag, i)));
      ASSERT_TRUE(net_->fund(addressBytes(keys_.back()), miner::e2e::kvl(10'000)));
      homes_.push_back(std::make_unique<miner::e2e::TempDir>());
    }
  }

  static std::string hostOf(int i) { return fmt::format("miner{}.example.net", i); }
  static Bytes addressBytes(const Secp256k1PrivateKey& key) {
    const EthAddress a = ethAddress(key.publicKey());
    return Bytes(a.begin(), a.end());
  }
  int minerCount() const { return static_cast<int>(keys_.size()); }
  std::string dataOf(int i) const { return homes_[i]->path() + "/data"; }
  std::string addressOf(int i) const { return devnetBech32Of(keys_[i]); }
  std::string keyText(int i) const { return hexEncode(keys_[i].secretBytes()) + "\n"; }

  // A daemon's flags: stake 1,000 KVL, proofs and delete passes every 2 s, no capacity scaling,
  // auto-claim only when claim_ is set; with repair its executor polls every 2 s.
  std::vector<std::string> minerArgs(int i, bool repair) const {
    const uint16_t http = miner::e2e::freePort();
    // clang-format off
    return {"-gateway", net_->gatewayUrl(), "-chain-rpc", net_->chainRpcUrl(), "-key-stdin",
            "-data", dataOf(i), "-addr", fmt::format("127.0.0.1:{}", http),
            "-endpoint", fmt::format("http://{}:{}", hostOf(i), http),
            "-min-free-disk", "0", "-disk-reserve", "0", "-capacity", "2000000000",
            "-stake", "1000000000000000000000", "-prove-interval", "2s", "-delete-interval", "2s",
            repair ? "-repair=true" : "-repair=false", "-repair-interval", "2s",
            "-repair-concurrency", std::to_string(repairConcurrency_),
            claim_ ? "-claim=true" : "-claim=false", "-claim-interval", "2s", "-claim-min", "1",
            // A buffer far above any test balance: whatever vested is claimed at once.
            "-claim-gas-buffer", "100000000000",
            "-capacity-scale-interval", "0",
            "-p2p-listen", fmt::format("/ip4/127.0.0.1/tcp/{}", miner::e2e::freePort())};
    // clang-format on
  }
  // The daemon's default; a test that needs one task at a time per miner lowers it first.
  int repairConcurrency_ = 2;
  // Auto-claim of vested rewards; off unless a test turns it on before starting its miners.
  bool claim_ = false;
  void startMiner(int i, bool repair) {
    if (processes_.size() < keys_.size()) processes_.resize(keys_.size());
    processes_[i] = std::make_unique<miner::e2e::MinerProcess>(minerArgs(i, repair),
                                                               homes_[i]->path(), keyText(i));
  }
  miner::e2e::MinerProcess& process(int i) { return *processes_[i]; }
  // Every daemon's log, for a failure message.
  std::string logs() {
    std::string all;
    for (size_t i = 0; i < processes_.size(); ++i) {
      if (processes_[i]) all += fmt::format("--- miner {}\n{}", i, processes_[i]->err());
    }
    return all;
  }

  std::optional<::korvel::storage::v1::Miner> minerRecord(int i) const {
    ::korvel::storage::v1::QueryMinerRequest req;
    req.set_miner_address(addressOf(i));
    auto r = net_->query<::korvel::storage::v1::QueryMinerResponse>(
        "/korvel.storage.v1.Query/Miner", req);
    if (!r) return std::nullopt;
    return r->miner();
  }
  // Registered and announced with a peer id: placeable.
  bool allPlaceable() const {
    for (int i = 0; i < minerCount(); ++i) {
      auto m = minerRecord(i);
      if (!m || m->status() != "active" || m->peer_id().empty()) return false;
    }
    return true;
  }
  int minerIndex(const std::string& address) const {
    for (int i = 0; i < minerCount(); ++i) {
      if (addressOf(i) == address) return i;
    }
    return -1;
  }

  // The challenges of one intent, open or answered.
  std::vector<::korvel::storage::v1::Challenge> challengesOf(const std::string& intentId) const {
    auto r = net_->query<::korvel::storage::v1::QueryChallengesResponse>(
        "/korvel.storage.v1.Query/Challenges", ::korvel::storage::v1::QueryChallengesRequest{});
    std::vector<::korvel::storage::v1::Challenge> out;
    if (!r) return out;
    for (const auto& c : r->challenges()) {
      if (c.intent_id() == intentId) out.push_back(c);
    }
    return out;
  }
  std::optional<::korvel::storage::v1::Proof> proofOf(const std::string& challengeId) const {
    auto view = net_->queryView();
    return ::korvel::storage::GetProof(net_->storageKeeper(), view.ctx, challengeId);
  }

  // A user driver signing with key; userDriver() signs as the test's user.
  std::unique_ptr<UserDriver> driverFor(const Secp256k1PrivateKey& key) const {
    UserDriverOptions uo;
    uo.gateway = net_->gatewayUrl();
    uo.chainRpc = net_->chainRpcUrl();
    uo.chainId = net_->chainId();
    auto driver = UserDriver::create(uo, key);
    EXPECT_TRUE(driver) << driver.error().text();
    return driver ? std::move(*driver) : nullptr;
  }
  std::unique_ptr<UserDriver> userDriver() const { return driverFor(*user_); }
  std::vector<::korvel::storage::v1::DeleteTask> deleteTasksOf(int i) const {
    ::korvel::storage::v1::QueryDeleteTasksRequest req;
    req.set_miner_address(addressOf(i));
    auto r = net_->query<::korvel::storage::v1::QueryDeleteTasksResponse>(
        "/korvel.storage.v1.Query/DeleteTasks", req);
    if (!r) return {};
    return {r->tasks().begin(), r->tasks().end()};
  }
  std::string shardFileOf(int i, const std::string& intentId, const std::string& hash) const {
    return miner::ShardStore(dataOf(i) + "/shards").shardPath(intentId, hash);
  }
  // 1 MiB of a fixed pattern: one 4 + 2 segment.
  static Bytes testFile() {
    Bytes file(1 << 20);
    for (size_t i = 0; i < file.size(); ++i) {
      file[i] = static_cast<uint8_t>((i * 131 + i / 4096) % 251);
    }
    return file;
  }

  // Once every miner is placeable, the user stores the test file as an active deal.
  void storeDeal(const std::string& name) {
    ASSERT_TRUE(eventually([&] { return allPlaceable(); }, std::chrono::seconds(60))) << logs();
    driver_ = userDriver();
    ASSERT_TRUE(driver_);
    auto id = driver_->store(ctx_, name, testFile());
    ASSERT_TRUE(id) << id.error().text() << "\n" << logs();
    intentId_ = *id;
    auto deal = driver_->readDeal(ctx_, *id);
    ASSERT_TRUE(deal) << deal.error().text();
    ASSERT_EQ(deal->storage_status(), "active");
    deal_ = *deal;
  }

  math::Int balanceOf(int i) {
    auto view = net_->queryView();
    return net_->bank().GetBalance(view.ctx, addressBytes(keys_[i]), net_->options().denom).amount;
  }

  std::unique_ptr<Devnet> net_;
  std::optional<Secp256k1PrivateKey> user_;
  std::vector<Secp256k1PrivateKey> keys_;
  std::vector<std::unique_ptr<miner::e2e::TempDir>> homes_;
  // The deal storeDeal made.
  std::unique_ptr<UserDriver> driver_;
  std::optional<std::string> intentId_;
  std::optional<::korvel::storage::v1::Intent> deal_;
  // Declared last: the daemons stop before the devnet and their homes go.
  std::vector<std::unique_ptr<miner::e2e::MinerProcess>> processes_;
  Context ctx_;
};

}  // namespace korvel::testing
