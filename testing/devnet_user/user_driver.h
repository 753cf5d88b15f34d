#pragma once
// A user of the storage network, for tests and for a person trying the system: it makes an
// intent of a file (erasure-coded 4+2 into the intent's segments), uploads every shard to the
// miner the chain assigned with the upload client, commits the miners' receipts in one batch,
// finalizes the deal, reads it back, and can terminate it. Transactions go through the
// gateway with the daemon's own transaction client; reads through the chain node.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/korvel-miner/chain_access/chain_query_client.h"
#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "crypto/secp256k1.h"
#include "korvel/storage/v1/storage.pb.h"
#include "uploadclient/client.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::testing {

struct UserDriverOptions {
  std::string gateway;
  std::string chainRpc;
  std::string chainId;
  std::string denom = "wei";
  uint64_t evmChainId = 0;  // of the upload typed data; 0 = the chain id's preset
  int64_t durationSeconds = 86'400;
  int64_t maxSegmentBytes = 4 << 20;
  // The libp2p road only (no fallback to the gateway's "/upload"), or the gateway only.
  bool noGatewayFallback = false;
  bool disableP2P = false;
};

// One segment of a file as the intent pins it: its shards (data, then parity) and their hashes.
struct SegmentShards {
  int64_t size = 0;
  std::vector<Bytes> shards;
  std::vector<std::string> hashes;
  std::string root;
};
// The file split into segments of at most maxSegmentBytes, each erasure-coded 4+2.
Result<std::vector<SegmentShards>> encodeFile(BytesView file, int64_t maxSegmentBytes);

class UserDriver {
 public:
  static Result<std::unique_ptr<UserDriver>> create(UserDriverOptions options,
                                                    const Secp256k1PrivateKey& key);
  ~UserDriver();

  const std::string& address() const { return tx_->address(); }

  // MsgCreateIntent for the file; returns the intent id.
  Result<std::string> createIntent(const Context& ctx, const std::string& fileName, BytesView file);
  // Every shard of the intent to its assigned miner; the receipts as the chain commits them.
  Result<std::vector<::korvel::storage::v1::MinerReceipt>> uploadAll(const Context& ctx,
                                                                     const std::string& intentId);
  Result<void> commit(const Context& ctx, const std::string& intentId,
                      const std::vector<::korvel::storage::v1::MinerReceipt>& receipts);
  Result<void> finalize(const Context& ctx, const std::string& intentId);
  Result<void> terminate(const Context& ctx, const std::string& intentId);
  Result<::korvel::storage::v1::Intent> readDeal(const Context& ctx,
                                                 const std::string& intentId) const;
  // createIntent, uploadAll, commit, finalize; returns the intent id.
  Result<std::string> store(const Context& ctx, const std::string& fileName, BytesView file);

  // Miners placement may pick: active, reachable at their endpoint or peer, and announced.
  Result<int> placeableMiners(const Context& ctx) const;

  // The shard bytes of an intent this driver made: [segment][shard].
  const std::vector<SegmentShards>* shardsOf(const std::string& intentId) const;

  // Submits one message of this user and checks that the chain took it.
  Result<void> send(const Context& ctx, std::shared_ptr<const google::protobuf::Message> msg);

 private:
  UserDriver() = default;

  UserDriverOptions options_;
  std::unique_ptr<miner::TxClient> tx_;
  std::shared_ptr<miner::ChainQueryClient> chain_;
  std::unique_ptr<uploadclient::Client> upload_;
  std::map<std::string, std::vector<SegmentShards>> files_;
};

}  // namespace korvel::testing
