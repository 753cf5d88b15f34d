#pragma once
// The loopback fake of the network as the daemon meets it: a gateway face and a chain-node face
// (JSON-RPC "/status" and "abci_query"), each on its own 127.0.0.1 port, over one shared state
// of accounts, miners, pending challenges, intents, rewards and tasks. A broadcast transaction
// is decoded with our protobuf types, its signature checked against the account's key, number,
// sequence and the chain id, its messages applied (registration, proofs, announcements, reward
// claims, capacity changes, delete confirmations) and the sequence advanced. Faults are
// scripted per route and per broadcast. A test fixture: nothing of the daemon depends on it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cosmos/tx/v1beta1/tx.pb.h"
#include "korvel/agentkey/v1/agentkey.pb.h"
#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "testing/http_server/http_server.h"
#include "util/bytes.h"

namespace korvel::testing {

namespace storagepb = ::korvel::storage::v1;

struct FakeAccount {
  uint64_t number = 0;
  uint64_t sequence = 0;
  math::Int balance;  // in the fee denomination
  Bytes pubKey;       // 33-byte compressed key, learnt from the first signed transaction
};

// One broadcast as the gateway received it.
struct BroadcastRecord {
  Bytes txBytes;        // as sent: the raw transaction with its empty signature entry
  Bytes signedTxBytes;  // the same with the signature placed
  Bytes signature;
  Bytes publicKey;
  std::string hash;   // upper-case hex SHA-256 of signedTxBytes (of txBytes when undecodable)
  uint32_t code = 0;  // 0 = accepted
  std::string log;
  int httpStatus = 200;
  cosmos::tx::v1beta1::TxBody body;
  cosmos::tx::v1beta1::AuthInfo authInfo;
};

// What the next broadcast meets instead of the chain's own checks.
struct BroadcastScript {
  enum class Kind {
    HttpAnswer,  // answer with status/body; nothing is decoded or applied
    Reject,      // answer 200 with code/log; nothing is applied
    AcceptOnly,  // check and answer code 0, but neither apply nor advance the sequence
  };
  Kind kind = Kind::Reject;
  int status = 200;
  std::string body;
  uint32_t code = 0;
  std::string log;

  static BroadcastScript http(int status, std::string body) {
    return {Kind::HttpAnswer, status, std::move(body), 0, ""};
  }
  static BroadcastScript reject(uint32_t code, std::string log) {
    return {Kind::Reject, 200, "", code, std::move(log)};
  }
  static BroadcastScript acceptOnly() { return {Kind::AcceptOnly, 200, "", 0, ""}; }
};

struct RequestRecord {
  std::string method;
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

enum class Face { Gateway, ChainNode };

class FakeNetwork {
 public:
  static constexpr std::string_view kDenom = "wei";

  explicit FakeNetwork(std::string chainId = "korvel-testnet");
  ~FakeNetwork();
  FakeNetwork(const FakeNetwork&) = delete;
  FakeNetwork& operator=(const FakeNetwork&) = delete;

  std::string gatewayUrl() const;
  std::string chainRpcUrl() const;
  const std::string& chainId() const { return chainId_; }

  // ---- state ----
  void addAccount(const std::string& bech32, uint64_t number, uint64_t sequence,
                  math::Int balance = math::Int(0));
  std::optional<FakeAccount> account(const std::string& bech32) const;
  void setBalance(const std::string& bech32, math::Int balance);

  void setMiner(const storagepb::Miner& miner);  // keyed by miner_address (bech32)
  std::optional<storagepb::Miner> miner(const std::string& bech32) const;

  void addChallenge(const storagepb::Challenge& challenge);
  std::vector<storagepb::Challenge> pendingChallenges() const;
  std::vector<storagepb::Proof> acceptedProofs() const;
  // Judge submitted proofs with the chain's rule (on by default).
  void setCheckProofs(bool check);

  void setRewards(const storagepb::MiningRewards& rewards);  // keyed by miner_address
  std::optional<storagepb::MiningRewards> rewards(const std::string& bech32) const;

  // The chain node answers it as it stands; the gateway's "/intents/<id>" in the gateway's own
  // record form (segments and placements by "segment_id", "0x" miner addresses, numbers).
  void setIntent(const storagepb::Intent& intent);
  void addReceipt(const storagepb::MinerReceipt& receipt);
  void addDeleteTask(const storagepb::DeleteTask& task);
  std::optional<storagepb::DeleteTask> deleteTask(const std::string& taskId) const;
  // Claims set the assignee and draw the proof leaf (1024-byte leaves); completions are judged
  // with the shared Merkle rule and add a receipt for the new holder. The gateway's
  // "/intents/<id>/shards" grid lists the intent's receipts, and its "/shards/<key>" relay
  // fetches from the endpoint of a receipt with that hash.
  void addRepairTask(const storagepb::RepairTask& task);
  std::optional<storagepb::RepairTask> repairTask(const std::string& taskId) const;
  std::vector<storagepb::MinerReceipt> receipts() const;
  // Repair task pages from this offset on are marked truncated; 0 = never.
  void truncateRepairScanAt(uint32_t offset);
  void setAgentKey(const std::string& address, const ::korvel::agentkey::v1::AgentKey& key);
  void setStorageParams(const storagepb::Params& params);
  void setUploadPlan(const std::string& intentId, std::string planJson);
  // What the gateway's POST "/upload" answers (it records the request and stores nothing).
  void setGatewayUploadAnswer(int status, std::string body);
  void setRelayAddrs(std::vector<std::string> addrs);

  // The gateway's "/params" answer (JSON text).
  void setMiningParamsJson(std::string json);
  // The gateway's "base_fee_wei" text.
  void setBaseFeeWei(std::string text);
  // The chain's fee-market minimum gas price, as the decimal's scaled integer text (value ×
  // 10^18); empty = none.
  void setMinGasPriceScaled(std::string text);
  // Fees below gas limit × this are refused with code 13; 0 = no check.
  void setMinFeePerGas(uint64_t weiPerGas);
  // Gas limits below this are refused with code 11; 0 = no check.
  void setRequiredGas(uint64_t gas);

  // Block time of applied transactions (unix seconds); 0 = the real clock at each transaction.
  void setBlockTime(int64_t unix);

  // ---- faults ----
  void scriptBroadcast(BroadcastScript script);
  // The next `times` requests whose path starts with pathPrefix (and whose method matches, ""
  // = any) get this answer; times < 0 = until cleared.
  void failRoute(Face face, std::string method, std::string pathPrefix, HttpAnswer answer,
                 int times = -1);
  void clearRouteFaults();
  // The next `times` ABCI queries of path answer this code and log.
  void failAbci(std::string path, uint32_t code, std::string log, int times = -1);

  // ---- observation ----
  std::vector<BroadcastRecord> broadcasts() const;
  std::vector<RequestRecord> requests(Face face) const;
  size_t countRequests(Face face, const std::string& method, const std::string& pathPrefix) const;
  // Runs on the face's server thread as each request arrives, before it is answered, so a test
  // can act at a chosen moment of a run. Called outside the fake's lock; must not block.
  using RequestHook = std::function<void(Face, const RequestRecord&)>;
  void onRequest(RequestHook hook);

  // The shared state; opaque outside the fake.
  struct State;

 private:
  struct RouteFault {
    Face face;
    std::string method;
    std::string prefix;
    HttpAnswer answer;
    int times;
  };
  struct AbciFault {
    std::string path;
    uint32_t code;
    std::string log;
    int times;
  };

  HttpAnswer serve(Face face, const HttpExchange& x);
  std::optional<HttpAnswer> routeFault(Face face, const HttpExchange& x);
  HttpAnswer gateway(const HttpExchange& x);
  HttpAnswer chainNode(const HttpExchange& x);
  HttpAnswer broadcast(const HttpExchange& x);

  const std::string chainId_;
  mutable std::mutex mu_;
  std::unique_ptr<State> state_;  // guarded by mu_
  std::vector<RouteFault> routeFaults_;
  std::vector<AbciFault> abciFaults_;
  std::deque<BroadcastScript> scripts_;
  std::vector<BroadcastRecord> broadcasts_;
  std::map<Face, std::vector<RequestRecord>> requests_;
  RequestHook requestHook_;
  // Servers last: they stop first, before the state they read goes away.
  std::unique_ptr<LoopbackHttpServer> gatewayServer_;
  std::unique_ptr<LoopbackHttpServer> chainServer_;
};

}  // namespace korvel::testing
