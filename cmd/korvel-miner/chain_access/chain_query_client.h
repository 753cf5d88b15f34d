#pragma once
// Reads of consensus state from a chain node's JSON-RPC endpoint: each read is one
// "abci_query" carrying a protobuf request to a fixed query path; the node's "/status" gives
// the chain id. Only reads: transactions go through the gateway. Safe for concurrent use.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "cmd/korvel-miner/chain_access/http_client.h"
#include "korvel/agentkey/v1/agentkey.pb.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::miner {

namespace storagepb = ::korvel::storage::v1;
namespace agentkeypb = ::korvel::agentkey::v1;

inline constexpr std::string_view kAccountQueryPath = "/cosmos.auth.v1beta1.Query/Account";

class ChainQueryClient {
 public:
  // Blanks around the URL and every trailing "/" are removed. Never fails: an unreachable node
  // shows at the first query.
  explicit ChainQueryClient(std::string_view url, const Clock& clock = systemClock());

  const std::string& url() const { return url_; }

  // The answer's protobuf bytes (no bytes for an empty value).
  Result<Bytes> abciQuery(const Context& ctx, std::string_view path,
                          const google::protobuf::Message& request) const;
  // The node's network id.
  Result<std::string> chainID(const Context& ctx) const;

  Result<storagepb::QueryIntentResponse> queryIntent(const Context& ctx,
                                                     const std::string& intentId) const;
  Result<agentkeypb::AgentKey> queryAgentKey(const Context& ctx, const std::string& address) const;
  Result<storagepb::QueryRepairTasksResponse> queryRepairTasks(const Context& ctx,
                                                               const std::string& status,
                                                               uint32_t limit,
                                                               uint32_t offset) const;
  Result<storagepb::QueryRepairTaskResponse> queryRepairTask(const Context& ctx,
                                                             const std::string& taskId) const;
  Result<storagepb::QueryDeleteTasksResponse> queryDeleteTasks(const Context& ctx,
                                                               const std::string& minerAddress,
                                                               const std::string& status,
                                                               uint32_t limit,
                                                               uint32_t offset) const;
  Result<storagepb::QueryMinerResponse> queryMiner(const Context& ctx,
                                                   const std::string& minerAddress) const;
  Result<storagepb::QueryParamsResponse> queryParams(const Context& ctx) const;
  Result<storagepb::QueryReceiptsResponse> queryIntentReceipts(const Context& ctx,
                                                               const std::string& intentId) const;
  // The claimable field of the rewards record; 0 when absent.
  Result<math::Int> miningRewardsWei(const Context& ctx, const std::string& minerAddress) const;
  // The balance coin's amount; 0 when the coin or its amount is absent.
  Result<math::Int> bankBalanceWei(const Context& ctx, const std::string& address,
                                   const std::string& denom) const;
  // The integer part of the fee market's minimum gas price (wei per gas); a positive price
  // below 1 wei gives 0.
  Result<uint64_t> minGasPriceWei(const Context& ctx) const;

  // queryIntent with up to 3 attempts, waiting 150 ms then 300 ms.
  Result<storagepb::QueryIntentResponse> queryIntentWithRetry(const Context& ctx,
                                                              const std::string& intentId) const;
  // queryIntentWithRetry, and the intent must exist: "intent %s not found".
  Result<storagepb::Intent> intentForAuth(const Context& ctx, const std::string& intentId) const;

  struct RepairTaskRead {
    std::optional<storagepb::RepairTask> task;  // the task, or the last one the predicate refused
    std::optional<Error> error;
  };
  // queryRepairTask up to 3 times (waiting 1 s then 2 s) until pred holds (no pred: any task).
  RepairTaskRead queryRepairTaskWithRetry(
      const Context& ctx, const std::string& taskId,
      const std::function<bool(const storagepb::RepairTask&)>& pred = nullptr) const;

 private:
  template <class Response>
  Result<Response> typedQuery(const Context& ctx, std::string_view path,
                              const google::protobuf::Message& request,
                              std::string_view decodeContext) const;

  std::string url_;
  HttpClient http_;
  const Clock& clock_;
  mutable std::atomic<int64_t> nextID_{0};
};

// Parses the protobuf bytes into m; the failure names what was wrong, for a caller's wrap.
Result<void> parseProto(BytesView data, google::protobuf::Message& m);
// Parses the protobuf JSON form into m, refusing members the message does not define. The
// failure is the decoder's own text: a read carries no transaction error.
Result<void> parseProtoJson(std::string_view json, google::protobuf::Message& m);

}  // namespace korvel::miner
