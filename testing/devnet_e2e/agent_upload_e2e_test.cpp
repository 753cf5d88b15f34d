// End-to-end on the devnet with agent keys: a master makes an intent and registers an agent key
// with write_data; an upload the agent signs for one of the intent's shards passes the assigned
// miner's upload checks, which read the key through the node's AgentKey query; once the master
// has revoked the key, the same upload is refused for the key's status.

#include <chrono>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/http_client.h"
#include "cmd/korvel-miner/sidecar/curl_gateway_http.h"
#include "config/network_preset.h"
#include "korvel/agentkey/v1/tx.pb.h"
#include "testing/devnet_e2e/devnet_miners.h"
#include "testing/devnet_e2e/solvency_audit.h"
#include "uploadclient/client.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
namespace ak = ::korvel::agentkey::v1;

class AgentUploadE2E : public DevnetMinersTest {
 protected:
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

  const Secp256k1PrivateKey agent_ = devnetKeyOf("devnet agent e2e agent");
};

TEST_F(AgentUploadE2E, AnAgentsUploadPassesTheMinersChecksUntilItsKeyIsRevoked) {
  // A 4 + 2 segment needs three miners under the per-miner shard cap. The daemons enforce
  // upload authorization (their default) against the devnet's node.
  startNet(devnetShortEpochs(), 3, "agent");
  takeSolvencyBaseline(*net_);
  for (int i = 0; i < 3; ++i) startMiner(i, false);
  ASSERT_TRUE(eventually([&] { return allPlaceable(); }, 60s)) << logs();

  auto master = userDriver();
  ASSERT_TRUE(master);
  Bytes file(256 << 10);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + i / 997);
  auto intentId = master->createIntent(ctx_, "agent.bin", file);
  ASSERT_TRUE(intentId) << intentId.error().text();

  auto uploads = agentUploads();
  ASSERT_TRUE(uploads);
  auto plan = uploads->FetchPlan(ctx_, *intentId);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_FALSE(plan->Shards.empty());
  const uploadclient::PlanShard& shard = plan->Shards.front();
  const Bytes& data =
      master->shardsOf(*intentId)->at(shard.SegmentID).shards.at(shard.ShardIndex);
  // Not the owner, and no key yet.
  auto stranger = uploads->UploadShard(ctx_, *plan, shard, data);
  ASSERT_FALSE(stranger) << stranger->Receipt;

  auto reg = std::make_shared<ak::MsgRegisterAgentKey>();
  reg->set_master(master->address());
  reg->set_public_key(hexEncode(agent_.publicKey().compressed()));
  reg->add_permissions("write_data");
  reg->set_total_limit("-1");
  reg->set_daily_limit("-1");
  ASSERT_TRUE(master->send(ctx_, reg)) << "register agent key";

  auto accepted = uploads->UploadShard(ctx_, *plan, shard, data);
  ASSERT_TRUE(accepted) << accepted.error().text() << "\n" << logs();
  EXPECT_EQ(accepted->Path, "gateway");
  EXPECT_NE(accepted->Receipt.find("signature"), std::string::npos) << accepted->Receipt;

  auto revoke = std::make_shared<ak::MsgRevokeAgentKey>();
  revoke->set_master(master->address());
  revoke->set_agent_address(devnetBech32Of(agent_));
  ASSERT_TRUE(master->send(ctx_, revoke)) << "revoke agent key";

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
