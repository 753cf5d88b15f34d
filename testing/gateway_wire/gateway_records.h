#pragma once
// The gateway's answers in the forms the daemon reads them, shared by every stand-in for the
// gateway in tests: record JSON (the gateway writes 64-bit integers as numbers and names
// miners by lower-case "0x" addresses in its own intent records), the listing of delete tasks
// and of a segment's shards, and the small status, fee, relay and transaction answers.

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "testing/http_server/http_server.h"

namespace korvel::testing {

namespace storagepb = ::korvel::storage::v1;

// Proto-JSON with the schema's names; "{}" when it cannot be written.
std::string protoJson(const google::protobuf::Message& m);
// The record's singular 64-bit integer members as JSON numbers instead of proto-JSON's texts.
void unquoteInt64Fields(const google::protobuf::Message& m, nlohmann::json& j);
// "0x" addresses in bech32 form; anything else as it is.
std::string hexToBech32OrSame(const std::string& address);
// bech32 addresses as lower-case "0x" addresses; anything else as it is.
std::string lowerHexOrSame(const std::string& bech32);

HttpAnswer gatewayNotFound(const std::string& what);
HttpAnswer gatewayStatus(const std::string& chainId, int64_t height);
HttpAnswer gatewayFeeMarket(const std::string& baseFeeWei);
HttpAnswer gatewayRelays(const std::vector<std::string>& addrs);
HttpAnswer gatewayMiner(const storagepb::Miner& miner);
HttpAnswer gatewayRewards(const storagepb::MiningRewards& rewards);
// The number as a quoted text and the nonce as a number, under the address as asked.
HttpAnswer gatewayAccount(const std::string& asked, uint64_t number, uint64_t sequence,
                          const math::Int& balance);
HttpAnswer gatewayChallenges(const storagepb::QueryChallengesResponse& challenges);
HttpAnswer gatewayBroadcastAnswer(const std::string& hash, uint32_t code);
HttpAnswer gatewayTxResult(const std::string& hash, uint32_t code, const std::string& codespace,
                           const std::string& log);

// The gateway's own intent record: segments and placements by "segment_id", "0x" miner
// addresses, 64-bit sizes as numbers.
nlohmann::json gatewayIntentRecord(const storagepb::Intent& intent);

// "/delete-tasks?status=&miner=&limit=&offset=": the filters as asked, the miner in bech32.
struct DeleteTaskListing {
  std::string status;
  std::string miner;
  size_t limit = 1000;
  size_t offset = 0;
  static DeleteTaskListing of(const HttpExchange& x);
  bool matches(const storagepb::DeleteTask& t) const;
};
// The page of tasks (already filtered, in listing order) after offset and limit.
HttpAnswer gatewayDeleteTasks(const DeleteTaskListing& listing,
                              const std::vector<storagepb::DeleteTask>& matching);

// One entry of "/intents/<id>/shards": a committed receipt and the endpoint to fetch it from.
nlohmann::json gatewayShardEntry(const storagepb::MinerReceipt& receipt,
                                 const std::string& endpoint);
HttpAnswer gatewaySegmentShards(const std::string& intentId, nlohmann::json shards);

}  // namespace korvel::testing
