// End-to-end on the devnet with agent keys: a master makes an intent and registers an agent key
// with write_data; an upload the agent signs for one of the intent's shards passes the assigned
// miner's upload checks, which read the key through the node's AgentKey query; once the master
// has revoked the key, the same upload is refused for the key's status.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "cmd/korvel-miner/chain_access/http_client.h"
#include "cmd/korvel-miner/e2e_accounts.h"
#include "cmd/korvel-miner/e2e_process.h"
#include "cmd/korvel-miner/sidecar/curl_gateway_http.h"
#include "config/network_preset.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "korvel/agentkey/v1/tx.pb.h"
#include "korvel/storage/v1/query.pb.h"
#include "testing/devnet/devnet.h"
#include "testing/devnet_e2e/solvency_audit.h"
#include "testing/devnet_user/user_driver.h"
#include "uploadclient/client.h"
#include "util/hex.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using miner::e2e::freePort;
using miner::e2e::kvl;
using miner::e2e::MinerProcess;
using miner::e2e::TempDir;
namespace v1 = ::korvel::storage::v1;
namespace ak = ::korvel::agentkey::v1;

// A 4 + 2 segment needs three miners under the per-miner shard cap.
constexpr int kMiners = 3;

Secp256k1PrivateKey seeded(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}
Bytes accountBytes(const Secp256k1PrivateKey& key) {
  const EthAddress a = ethAddress(key.publicKey());
  return Bytes(a.begin(), a.end());
}

// Polls fn every 250 ms until it holds or the time is up.
template <class F>
bool eventually(F fn, std::chrono::seconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return fn();
}

class AgentUploadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    DevnetOptions o;
    o.blockInterval = 1s;
    v1::Params p = devnetParams();
    p.set_miner_cooldown_seconds(0);
    p.set_miner_announce_ttl_seconds(0);
    o.params = p;
    for (int i = 0; i < kMiners; ++i) o.loopbackHosts.insert(hostOf(i));
    auto net = Devnet::start(o);
    ASSERT_TRUE(net) << net.error().text();
    net_ = std::move(*net);
    ASSERT_TRUE(net_->fund(accountBytes(master_), kvl(1'000'000)));
    for (int i = 0; i < kMiners; ++i) {
      const auto key = seeded(fmt::format("agent e2e miner {}", i));
      ASSERT_TRUE(net_->fund(accountBytes(key), kvl(10'000)));
      homes_.push_back(std::make_unique<TempDir>());
      miners_.push_back(std::make_unique<MinerProcess>(minerArgs(i), homes_[i]->path(),
                                                       hexEncode(key.secretBytes()) + "\n"));
      minerAddresses_.push_back(chain::accAddressToBech32(accountBytes(key)));
    }
  }

  static std::string hostOf(int i) { return fmt::format("agent-miner{}.example.net", i); }
  // The daemons enforce upload authorization (their default) against the devnet's node.
  std::vector<std::string> minerArgs(int i) const {
    const uint16_t http = freePort();
    return {"-gateway", net_->gatewayUrl(), "-chain-rpc", net_->chainRpcUrl(), "-key-stdin",
            "-data", homes_[i]->path() + "/data", "-addr", fmt::format("127.0.0.1:{}", http),
            "-endpoint", fmt::format("http://{}:{}", hostOf(i), http), "-min-free-disk", "0",
            "-disk-reserve", "0", "-capacity", "2000000000", "-stake",
            "1000000000000000000000", "-repair=false", "-claim=false",
            "-capacity-scale-interval", "0", "-p2p-listen",
            fmt::format("/ip4/127.0.0.1/tcp/{}", freePort())};
  }
  bool allPlaceable() const {
    for (const auto& address : minerAddresses_) {
      v1::QueryMinerRequest req;
      req.set_miner_address(address);
      auto r = net_->query<v1::QueryMinerResponse>("/korvel.storage.v1.Query/Miner", req);
      if (!r || r->miner().status() != "active" || r->miner().peer_id().empty()) return false;
    }
    return true;
  }
  std::string logs() const {
    std::string all;
    for (size_t i = 0; i < miners_.size(); ++i) {
      all += fmt::format("--- miner {}\n{}", i, miners_[i]->err());
    }
    return all;
  }

  // The agent's uploads go by the gateway's "/upload" to the assigned miner's HTTP service,
  // whose refusal comes back as the miner wrote it.
  std::unique_ptr<uploadclient::Client> agentUploads() const {
    uploadclient::Options up;
    up.Gateway = net_->gatewayUrl();
    up.ChainID = config::ForChainID(net_->chainId()).evmChainID;
    up.Key = agent_;
    up.DisableP2P = true;
    up.HTTPClient = std::make_shared<miner::CurlGatewayHttp>(
        std::make_shared<miner::HttpClient>(std::chrono::seconds(30)));
    auto client = uploadclient::Client::New(std::move(up));
    EXPECT_TRUE(client) << client.error().text();
    return client ? std::move(*client) : nullptr;
  }

  std::unique_ptr<Devnet> net_;
  const Secp256k1PrivateKey master_ = seeded("agent e2e master");
  const Secp256k1PrivateKey agent_ = seeded("agent e2e agent");
  std::vector<std::unique_ptr<TempDir>> homes_;
  std::vector<std::string> minerAddresses_;
  // After the homes: the daemons stop before their homes go.
  std::vector<std::unique_ptr<MinerProcess>> miners_;
  Context ctx_;
};

TEST_F(AgentUploadE2E, AnAgentsUploadPassesTheMinersChecksUntilItsKeyIsRevoked) {
  takeSolvencyBaseline(*net_);
  ASSERT_TRUE(eventually([&] { return allPlaceable(); }, 60s)) << logs();

  UserDriverOptions uo;
  uo.gateway = net_->gatewayUrl();
  uo.chainRpc = net_->chainRpcUrl();
  uo.chainId = net_->chainId();
  auto master = UserDriver::create(uo, master_);
  ASSERT_TRUE(master) << master.error().text();
  Bytes file(256 << 10);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + i / 997);
  auto intentId = (*master)->createIntent(ctx_, "agent.bin", file);
  ASSERT_TRUE(intentId) << intentId.error().text();

  auto uploads = agentUploads();
  ASSERT_TRUE(uploads);
  auto plan = uploads->FetchPlan(ctx_, *intentId);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_FALSE(plan->Shards.empty());
  const uploadclient::PlanShard& shard = plan->Shards.front();
  const Bytes& data =
      (*master)->shardsOf(*intentId)->at(shard.SegmentID).shards.at(shard.ShardIndex);
  // Not the owner, and no key yet.
  auto stranger = uploads->UploadShard(ctx_, *plan, shard, data);
  ASSERT_FALSE(stranger) << stranger->Receipt;

  auto reg = std::make_shared<ak::MsgRegisterAgentKey>();
  reg->set_master((*master)->address());
  reg->set_public_key(hexEncode(agent_.publicKey().compressed()));
  reg->add_permissions("write_data");
  reg->set_total_limit("-1");
  reg->set_daily_limit("-1");
  ASSERT_TRUE((*master)->send(ctx_, reg)) << "register agent key";

  auto accepted = uploads->UploadShard(ctx_, *plan, shard, data);
  ASSERT_TRUE(accepted) << accepted.error().text() << "\n" << logs();
  EXPECT_EQ(accepted->Path, "gateway");
  EXPECT_NE(accepted->Receipt.find("signature"), std::string::npos) << accepted->Receipt;

  auto revoke = std::make_shared<ak::MsgRevokeAgentKey>();
  revoke->set_master((*master)->address());
  revoke->set_agent_address(chain::accAddressToBech32(accountBytes(agent_)));
  ASSERT_TRUE((*master)->send(ctx_, revoke)) << "revoke agent key";

  // The miner's JSON answer, as the gateway passed it on.
  auto refused = uploads->UploadShard(ctx_, *plan, shard, data);
  ASSERT_FALSE(refused) << refused->Receipt;
  const std::string text = refused.error().text();
  const std::string prefix = "upload gateway: HTTP 400: ";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const auto answer = nlohmann::json::parse(text.substr(prefix.size()), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << text;
  EXPECT_EQ(answer.value("error", ""), "upload auth: agent key status is \"revoked\"");
  (void)uploads->Close();

  expectNoSolvencyMismatch(*net_);
}

}  // namespace
}  // namespace korvel::testing
