#pragma once
// The fake network's shared state; private to the fake.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "testing/fake_network/fake_network.h"
#include "testing/gateway_wire/gateway_records.h"

namespace korvel::testing {

struct TxResult {
  uint32_t code = 0;
  std::string log;
  std::string codespace;
};

struct FakeNetwork::State {
  std::map<std::string, FakeAccount> accounts;  // by bech32 address
  std::map<std::string, storagepb::Miner> miners;
  std::vector<storagepb::Challenge> challenges;  // pending, in arrival order
  std::vector<storagepb::Proof> proofs;
  bool checkProofs = true;
  std::map<std::string, storagepb::MiningRewards> rewards;
  std::map<std::string, storagepb::Intent> intents;
  std::vector<storagepb::MinerReceipt> receipts;
  std::map<std::string, storagepb::DeleteTask> deleteTasks;
  std::map<std::string, storagepb::RepairTask> repairTasks;
  uint32_t repairScanTruncatedAt = 0;  // pages from this offset on say "truncated"; 0 = never
  std::map<std::string, ::korvel::agentkey::v1::AgentKey> agentKeys;
  storagepb::Params params;
  std::map<std::string, std::string> uploadPlans;
  // The answer of POST "/upload"; by default 201 with a small receipt-like object.
  int uploadStatus = 201;
  std::string uploadBody = R"({"stored":true})";
  std::vector<std::string> relayAddrs;
  std::string miningParamsJson =
      R"({"min_miner_stake":"1000000000000000000000","min_miner_capacity_bytes":300000000000,)"
      R"("reward_capacity_bytes_per_kvl":1000000000})";
  std::string baseFeeWei = "1000000000";
  std::string minGasPriceScaled = "1000000000000000000000000000";  // 1 gwei per gas
  uint64_t minFeePerGas = 0;
  uint64_t requiredGas = 0;
  int64_t blockTime = 0;
  int64_t height = 1;
  std::map<std::string, TxResult> txResults;  // by hash
};

// Repair's share of the fake (fake_repair.cpp): the gateway's shard grid and relay, and the
// claim and completion messages. The route answers nothing for paths it does not serve; the
// message hook returns false for messages it does not handle.
std::optional<HttpAnswer> repairGatewayRoute(const FakeNetwork::State& s, const HttpExchange& x);
bool applyRepairMessage(FakeNetwork::State& s, const google::protobuf::Any& any,
                        const std::string& sender, std::optional<TxResult>& refusal);

// The block time of applied transactions.
int64_t blockTimeOf(const FakeNetwork::State& s);

// The chain's DeleteTasks answer (protobuf bytes) to a request; none when it does not decode.
std::optional<std::string> deleteTasksQuery(const FakeNetwork::State& s,
                                            const std::string& request);

}  // namespace korvel::testing
