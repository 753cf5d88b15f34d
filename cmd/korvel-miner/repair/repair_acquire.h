#pragma once
// Where a repaired shard's bytes come from, cheapest first: a copy already on this disk, a
// copy from a miner holding the same bytes (its HTTP endpoint, then the gateway's relay), and
// last a rebuild by erasure decoding from the other shards of the segment. Every byte string
// accepted matches the task's hash and size. Keeps no state: workers share one instance.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvel-miner/chain_access/http_client.h"
#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/repair/guarded_fetch.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr uint32_t kRepairDefaultDataShards = 4;
inline constexpr uint32_t kRepairDefaultParityShards = 2;
inline constexpr auto kRepairFetchTimeout = std::chrono::seconds(60);

// One shard slot of a segment as the gateway's grid shows it.
struct SegmentShardView {
  int32_t segmentId = 0;
  int32_t shardIndex = 0;
  std::string minerAddress;
  std::string endpoint;
  std::string shardHash;
  std::string shardCid;
  int64_t shardSize = 0;
  bool committed = false;
};

// The grid answer's "shards"; members outside the view are ignored.
Result<std::vector<SegmentShardView>> parseSegmentShards(std::string_view json);

// Fills the missing entries of k + m equal-length shards in place and verifies the code.
using Reconstructor =
    std::function<Result<void>(std::vector<std::optional<Bytes>>& shards, int k, int m)>;

// The bytes' length must equal size and their root the hash.
Result<void> verifyRepairShard(std::string_view hash, int64_t size, BytesView data);

// The relay's key for a hash: trimmed, lower-cased, one leading "0x" removed.
std::string relayShardKey(std::string_view hash);

struct ErasureCounts {
  int data = 0;
  int parity = 0;
};

class RepairShardSource {
 public:
  // guarded null: the process's guarded client; relay null: a 60 s client of its own.
  RepairShardSource(const Miner& miner, Reconstructor reconstruct,
                    const GuardedClient* guarded = nullptr, const HttpClient* relay = nullptr);

  // The whole acquisition for a claimed task.
  Result<Bytes> fetchRepairShard(const Context& ctx, const storage::v1::RepairTask& task) const;

  std::optional<Bytes> localRepairShard(const storage::v1::RepairTask& task) const;
  Result<std::vector<SegmentShardView>> segmentShards(const Context& ctx,
                                                      const std::string& intentId,
                                                      int32_t segmentIndex) const;
  Result<Bytes> fetchShardDirect(const Context& ctx, const std::string& endpoint,
                                 const std::string& intentId, const std::string& hash) const;
  Result<Bytes> fetchShardRelay(const Context& ctx, const std::string& intentId,
                                const std::string& hash, int64_t size) const;
  Result<Bytes> fetchShardCopy(const Context& ctx, const std::string& intentId,
                               const std::string& endpoint, const std::string& hash,
                               int64_t size) const;
  Result<Bytes> fetchShardFromSources(const Context& ctx, const std::string& intentId,
                                      int32_t segmentIndex, const std::string& hash,
                                      int64_t size) const;
  Result<ErasureCounts> repairErasure(const Context& ctx, const std::string& intentId) const;
  Result<Bytes> reconstructSegmentShard(const Context& ctx,
                                        const storage::v1::RepairTask& task) const;

 private:
  const Miner& miner_;
  Reconstructor reconstruct_;
  const GuardedClient* guarded_;
  const HttpClient* relay_;
};

}  // namespace korvel::miner
