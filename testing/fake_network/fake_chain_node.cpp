// The chain-node face: "/status" and JSON-RPC "abci_query" over the shared state.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/codec.h"
#include "cosmos/auth/v1beta1/auth.pb.h"
#include "cosmos/auth/v1beta1/query.pb.h"
#include "cosmos/bank/v1beta1/query.pb.h"
#include "cosmos/evm/crypto/v1/ethsecp256k1/keys.pb.h"
#include "cosmos/evm/feemarket/v1/query.pb.h"
#include "korvel/agentkey/v1/query.pb.h"
#include "korvel/storage/v1/query.pb.h"
#include "testing/fake_network/fake_state.h"
#include "util/base64.h"
#include "util/hex.h"

namespace korvel::testing {

namespace {

using nlohmann::json;

// The outcome of one query before it is wrapped in JSON. Code 0 is success, with value filled and
// log and codespace empty; a refusal is the reverse.
struct AbciAnswer {
  uint32_t code = 0;
  std::string log;
  std::string codespace;
  std::string value;  // protobuf bytes
};

AbciAnswer ok(const google::protobuf::Message& m) {
  AbciAnswer a;
  m.SerializeToString(&a.value);
  return a;
}

// The parameters follow the order code, codespace, log, while the struct holds log before
// codespace, hence the swap in the braces.
AbciAnswer refuse(uint32_t code, std::string codespace, std::string log) {
  return {code, std::move(log), std::move(codespace), ""};
}

template <class Request>
bool parseRequest(const std::string& data, Request& req) {
  return req.ParseFromString(data);
}

// Answers one query by exact path, with data as the serialized request. It reads the shared state
// without locking, so the caller must hold the network's mutex while it runs.
AbciAnswer query(const FakeNetwork::State& s, const std::string& path, const std::string& data) {
  namespace auth = cosmos::auth::v1beta1;
  namespace bank = cosmos::bank::v1beta1;
  namespace fee = cosmos::evm::feemarket::v1;
  namespace ak = ::korvel::agentkey::v1;
  const AbciAnswer badRequest = refuse(2, "sdk", "tx parse error: cannot decode the request");

  if (path == "/cosmos.auth.v1beta1.Query/Account") {
    auth::QueryAccountRequest req;
    if (!parseRequest(data, req)) return badRequest;
    auto it = s.accounts.find(req.address());
    if (it == s.accounts.end()) {
      return refuse(22, "sdk", fmt::format("account {} not found: key not found", req.address()));
    }
    auth::BaseAccount acct;
    acct.set_address(req.address());
    acct.set_account_number(it->second.number);
    acct.set_sequence(it->second.sequence);
    // The key is left out until the account has one, which happens when its first broadcast is
    // applied. The key and then the account itself are each packed into an Any, since both
    // response fields are of that type.
    if (!it->second.pubKey.empty()) {
      cosmos::evm::crypto::v1::ethsecp256k1::PubKey pk;
      pk.set_key(std::string(it->second.pubKey.begin(), it->second.pubKey.end()));
      *acct.mutable_pub_key() = chain::packAny(pk);
    }
    auth::QueryAccountResponse resp;
    *resp.mutable_account() = chain::packAny(acct);
    return ok(resp);
  }
  if (path == "/cosmos.bank.v1beta1.Query/Balance") {
    bank::QueryBalanceRequest req;
    if (!parseRequest(data, req)) return badRequest;
    bank::QueryBalanceResponse resp;
    resp.mutable_balance()->set_denom(req.denom());
    auto it = s.accounts.find(req.address());
    // An unknown address or a foreign denom is a normal answer of "0", not a refusal, unlike the
    // account query above. The test for a missing account comes first, so the iterator is read
    // only when it is valid.
    resp.mutable_balance()->set_amount(it == s.accounts.end() || req.denom() != FakeNetwork::kDenom
                                           ? "0"
                                           : it->second.balance.toString());
    return ok(resp);
  }
  if (path == "/cosmos.evm.feemarket.v1.Query/Params") {
    fee::QueryParamsResponse resp;
    resp.mutable_params()->set_min_gas_price(s.minGasPriceScaled);
    return ok(resp);
  }
  if (path == "/korvel.storage.v1.Query/Intent") {
    storagepb::QueryIntentRequest req;
    if (!parseRequest(data, req)) return badRequest;
    auto it = s.intents.find(req.intent_id());
    if (it == s.intents.end()) return refuse(1102, "storage", "intent not found");
    storagepb::QueryIntentResponse resp;
    *resp.mutable_intent() = it->second;
    return ok(resp);
  }
  if (path == "/korvel.storage.v1.Query/Miner") {
    storagepb::QueryMinerRequest req;
    if (!parseRequest(data, req)) return badRequest;
    // The address is looked up exactly as sent. The gateway's miner route converts its address
    // first, so a form that works there may find nothing here.
    auto it = s.miners.find(req.miner_address());
    if (it == s.miners.end()) return refuse(1106, "storage", "miner not found");
    storagepb::QueryMinerResponse resp;
    *resp.mutable_miner() = it->second;
    return ok(resp);
  }
  if (path == "/korvel.storage.v1.Query/Params") {
    storagepb::QueryParamsResponse resp;
    *resp.mutable_params() = s.params;
    return ok(resp);
  }
  if (path == "/korvel.storage.v1.Query/DeleteTasks") {
    // The helper returns bytes that are already serialized, so they go straight into value without
    // ok(). No value means the request did not parse.
    auto value = deleteTasksQuery(s, data);
    if (!value) return badRequest;
    return {0, "", "", std::move(*value)};
  }
  if (path == "/korvel.storage.v1.Query/Receipts") {
    storagepb::QueryReceiptsRequest req;
    if (!parseRequest(data, req)) return badRequest;
    storagepb::QueryReceiptsResponse resp;
    for (const auto& r : s.receipts) {
      // An intent without receipts gives an empty list with code 0; no check is made that the
      // intent exists.
      if (r.intent_id() == req.intent_id()) *resp.add_receipts() = r;
    }
    return ok(resp);
  }
  if (path == "/korvel.storage.v1.Query/MiningRewards") {
    storagepb::QueryMiningRewardsRequest req;
    if (!parseRequest(data, req)) return badRequest;
    if (req.miner_address().empty()) {
      return refuse(1101, "storage", "miner_address is required: invalid request");
    }
    storagepb::QueryMiningRewardsResponse resp;
    auto it = s.rewards.find(req.miner_address());
    if (it != s.rewards.end()) {
      *resp.mutable_rewards() = it->second;
    } else {
      // A miner without a rewards record still gets a successful answer that carries only its
      // address.
      resp.mutable_rewards()->set_miner_address(req.miner_address());
    }
    return ok(resp);
  }
  if (path == "/korvel.storage.v1.Query/RepairTasks") {
    storagepb::QueryRepairTasksRequest req;
    if (!parseRequest(data, req)) return badRequest;
    // A limit of 0 becomes 200 and one of 5000 becomes 1000; an offset of 6000 is cut to 5000.
    uint32_t limit = req.limit() == 0 ? 200 : std::min<uint32_t>(req.limit(), 1000);
    uint32_t skip = std::min<uint32_t>(req.offset(), 5000);
    storagepb::QueryRepairTasksResponse resp;
    for (const auto& [id, t] : s.repairTasks) {  // the map keeps task-id order
      // Filters run before the offset is counted, so skip counts matching tasks only. With five
      // matches, offset 2 and limit 2, the first two are skipped, the third and fourth are
      // returned, and the loop stops at the fifth.
      if (!req.intent_id().empty() && t.intent_id() != req.intent_id()) continue;
      if (!req.status().empty() && t.status() != req.status()) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      if (static_cast<uint32_t>(resp.tasks_size()) >= limit) break;
      *resp.add_tasks() = t;
    }
    resp.set_returned(static_cast<uint32_t>(resp.tasks_size()));
    // The flag follows a setting of the state, not the loop above: zero switches it off, and a
    // setting of 400 flags requests from offset 400 on. It uses the offset as asked, before the
    // cap.
    resp.set_truncated(s.repairScanTruncatedAt > 0 && req.offset() >= s.repairScanTruncatedAt);
    return ok(resp);
  }
  if (path == "/korvel.storage.v1.Query/RepairTask") {
    storagepb::QueryRepairTaskRequest req;
    if (!parseRequest(data, req)) return badRequest;
    auto it = s.repairTasks.find(req.task_id());
    if (it == s.repairTasks.end()) {
      return refuse(1101, "storage",
                    fmt::format("repair task {} not found: invalid request", req.task_id()));
    }
    storagepb::QueryRepairTaskResponse resp;
    *resp.mutable_task() = it->second;
    return ok(resp);
  }
  if (path == "/korvel.agentkey.v1.Query/AgentKey") {
    ak::QueryAgentKeyRequest req;
    if (!parseRequest(data, req)) return badRequest;
    auto it = s.agentKeys.find(req.address());
    if (it == s.agentKeys.end()) return refuse(1202, "agentkey", "agent key not found");
    ak::QueryAgentKeyResponse resp;
    *resp.mutable_key() = it->second;
    return ok(resp);
  }
  // Reached by any path not matched above, so a new query needs its own branch before this line.
  return refuse(6, "sdk", fmt::format("unknown query path {}: unknown request", path));
}

}  // namespace

HttpAnswer FakeNetwork::chainNode(const HttpExchange& x) {
  if (x.method == "GET" && x.path == "/status") {
    std::lock_guard lock(mu_);
    // JSON-RPC clients expect the height as a decimal string, not a number. The height grows by
    // one with each broadcast that is applied.
    json j = {{"jsonrpc", "2.0"},
              {"id", -1},
              {"result",
               {{"node_info", {{"network", chainId_}, {"version", "0.38.0"}}},
                {"sync_info", {{"latest_block_height", std::to_string(state_->height)}}}}}};
    return HttpAnswer::json(200, j.dump());
  }
  if (x.method != "POST") return HttpAnswer::text(405, "method not allowed");

  json req;
  try {
    req = json::parse(x.body);
  } catch (const json::exception&) {
    // The request id cannot be read from a body that does not parse, so the error carries -1, the
    // same value used below when a request has no id.
    return HttpAnswer::json(200, json{{"jsonrpc", "2.0"},
                                      {"id", -1},
                                      {"error", {{"code", -32700}, {"message", "Parse error"}}}}
                                     .dump());
  }
  const json id = req.value("id", json(-1));
  // RPC failures travel in the JSON body under HTTP status 200. Query refusals are different
  // again: they come back as a normal result with a nonzero code.
  auto rpcError = [&](int code, const std::string& message) {
    return HttpAnswer::json(
        200, json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}
                 .dump());
  };
  if (req.value("method", "") != "abci_query") return rpcError(-32601, "Method not found");
  const json params = req.value("params", json::object());
  const std::string path = params.value("path", "");
  auto data = hexDecode(params.value("data", ""));
  if (!data) return rpcError(-32602, "Invalid params: data is not hexadecimal");

  // The lock covers both the fault list and the query, since each reads or changes shared members.
  // The answer is a copy, so the JSON can be built after the lock is released.
  AbciAnswer a;
  {
    std::lock_guard lock(mu_);
    bool faulted = false;
    // The oldest fault for the path wins, and the query is then not run at all. A count of 2 fails
    // two requests and is removed on the second, while zero or less keeps the fault until it is
    // cleared. The fault is read before the erase, and the break keeps the dead iterator from
    // being advanced.
    for (auto it = abciFaults_.begin(); it != abciFaults_.end(); ++it) {
      if (it->path != path) continue;
      a = refuse(it->code, "fake", it->log);
      if (it->times > 0 && --it->times == 0) abciFaults_.erase(it);
      faulted = true;
      break;
    }
    if (!faulted) a = query(*state_, path, std::string(data->begin(), data->end()));
  }
  // An empty value is sent as null. That covers refusals and also successful messages with no
  // field set, because protobuf serializes those to zero bytes. The height here is a constant and
  // does not follow the state.
  json response = {
      {"code", a.code},
      {"log", a.log},
      {"info", ""},
      {"index", "0"},
      {"key", nullptr},
      {"value", a.value.empty() ? json(nullptr) : json(base64Encode(asBytes(a.value)))},
      {"height", "1"},
      {"codespace", a.codespace}};
  return HttpAnswer::json(
      200, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"response", response}}}}.dump());
}

}  // namespace korvel::testing
