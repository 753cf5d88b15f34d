#pragma once
// The miner: the daemon's central object, one per process. It carries the account's
// identities, the clients that reach the gateway, the chain node and the transaction path, the
// data directory, the declared capacity and stake, and the small items of state that several
// tasks share. Values set by start-up are read-only once the tasks run; the shared ones are
// atomics or sit behind one named lock each, and no lock is held across a call out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/chain_query_client.h"
#include "cmd/korvel-miner/chain_access/http_client.h"
#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/metrics.h"
#include "cmd/korvel-miner/store/disk_guard.h"
#include "math/int.h"
#include "uploadauth/nonce_cache.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/shard_buffer.h"

namespace korvel::miner {

// One gateway GET as it came: the status whatever it is, and an error (status 0 for a transport
// failure; the status too when the body broke off).
struct GatewayReply {
  std::string body;
  long status = 0;
  std::optional<Error> error;
};

struct PeerInfo {
  std::string peerID;
  std::vector<std::string> peerAddrs;
};

class Miner {
 public:
  static constexpr size_t kAuthLookupSlots = 8;
  // Idle shard buffers kept for reuse: four of the largest shards.
  static constexpr size_t kIdleShardBufferBytes = size_t{256} << 20;

  // newMiner: creates the shard directory, derives the identities, and removes the partial
  // files an interrupted upload left behind.
  static Result<std::unique_ptr<Miner>> create(std::string_view gateway,
                                               std::shared_ptr<TxClient> tx, std::string dataDir,
                                               const Clock& clock = systemClock());

  // ---- gateway reads ----
  // gateway + path as they are; 30 s; at most 8 MiB of the body.
  GatewayReply get(const Context& ctx, std::string_view path) const;
  // get, a 200 check ("GET %s: HTTP %d") and JSON decoding ("GET %s: %w").
  Result<nlohmann::json> getJSON(const Context& ctx, std::string_view path) const;
  // The same into a record with a from_json; members it does not know are ignored.
  template <class T>
  Result<void> getJSON(const Context& ctx, std::string_view path, T& target) const {
    auto j = getJSON(ctx, path);
    if (!j) return fail(j.error());
    try {
      target = j->template get<T>();
    } catch (const nlohmann::json::exception& e) {
      return fail(wrapf(Error(e.what()), "GET {}", path));
    }
    return {};
  }

  // ---- identities and clients (fixed at construction) ----
  const std::string& gateway() const { return gateway_; }
  TxClient& tx() const { return *tx_; }
  const std::shared_ptr<TxClient>& txClient() const { return tx_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& shardDir() const { return shardDir_; }
  const std::string& address() const { return address_; }
  const std::string& addressHex() const { return addressHex_; }
  const std::string& pubKeyHex() const { return pubKeyHex_; }
  const HttpClient& http() const { return http_; }
  const Clock& clock() const { return clock_; }

  // ---- set by start-up before the tasks that read them start ----
  const std::shared_ptr<const ChainQueryClient>& chain() const { return chain_; }
  void setChain(std::shared_ptr<const ChainQueryClient> c) { chain_ = std::move(c); }
  const std::string& endpoint() const { return endpoint_; }
  void setEndpoint(std::string e) { endpoint_ = std::move(e); }
  const math::Int& stakeUnits() const { return stakeUnits_; }
  void setStakeUnits(math::Int s) { stakeUnits_ = std::move(s); }
  uint64_t capacityFloor() const { return capacityFloor_; }
  uint64_t capacityCeiling() const { return capacityCeiling_; }
  uint64_t capacityMax() const { return capacityMax_; }
  void setCapacityBounds(uint64_t floor, uint64_t ceiling, uint64_t max) {
    capacityFloor_ = floor;
    capacityCeiling_ = ceiling;
    capacityMax_ = max;
  }
  const std::string& uploadAuthMode() const { return uploadAuthMode_; }
  void setUploadAuthMode(std::string mode) { uploadAuthMode_ = std::move(mode); }
  uint64_t evmChainID() const { return evmChainID_; }
  void setEvmChainID(uint64_t id) { evmChainID_ = id; }
  // Run when the chain comes back after a failed challenge poll.
  const std::function<void(const Context&)>& onRestore() const { return onRestore_; }
  void setOnRestore(std::function<void(const Context&)> f) { onRestore_ = std::move(f); }

  // ---- shared between tasks ----
  // Declared capacity: stored by capacity scaling after the chain accepted it.
  uint64_t capacity() const { return capacity_.load(); }
  void setCapacity(uint64_t bytes) { capacity_.store(bytes); }

  // The disk guard, or none. Installed by start-up after uploads may already arrive; an upload
  // that finds none meets no guard.
  std::shared_ptr<DiskGuard> disk() const { return disk_.load(); }
  void setDisk(std::shared_ptr<DiskGuard> g) { disk_.store(std::move(g)); }

  // The shard network's ready callback: replaces the peer id and the announced addresses
  // together, and records the time when any address is relayed ("/p2p-circuit/").
  void setPeerInfo(std::string peerID, std::vector<std::string> peerAddrs);
  // A copy of both, taken under the same lock.
  PeerInfo peerInfo() const;
  // Unix nanoseconds of the last relayed address seen; 0 = never.
  int64_t relayOK() const { return relayOK_.load(); }

  // The last challenge poll failed.
  std::atomic<bool>& chainDown() { return chainDown_; }
  std::atomic<bool>& authMissingLogged() { return authMissingLogged_; }
  // Spent upload nonces, shared by the HTTP and libp2p upload roads.
  uploadauth::NonceCache& uploadNonces() { return uploadNonces_; }
  std::counting_semaphore<kAuthLookupSlots>& authLookups() { return authLookups_; }
  // Serialises provider announcements.
  std::mutex& announceMu() { return announceMu_; }

  // Shard-size buffers for uploads, fetches and rebuilds, shared by all of them.
  const std::shared_ptr<ShardBufferPool>& shardBuffers() const { return shardBuffers_; }

  MinerMetrics& metrics() { return metrics_; }
  const MinerMetrics& metrics() const { return metrics_; }

 private:
  Miner(std::string gateway, std::shared_ptr<TxClient> tx, std::string dataDir,
        std::string shardDir, const Clock& clock);

  const std::string gateway_;
  const std::shared_ptr<TxClient> tx_;
  const std::string dataDir_;
  const std::string shardDir_;
  std::string address_;
  std::string addressHex_;
  std::string pubKeyHex_;
  const HttpClient http_;
  const Clock& clock_;

  std::shared_ptr<const ChainQueryClient> chain_;
  std::string endpoint_;
  math::Int stakeUnits_;
  uint64_t capacityFloor_ = 0;
  uint64_t capacityCeiling_ = 0;
  uint64_t capacityMax_ = 0;
  std::string uploadAuthMode_;
  uint64_t evmChainID_ = 0;
  std::function<void(const Context&)> onRestore_;

  std::atomic<uint64_t> capacity_{0};
  std::atomic<std::shared_ptr<DiskGuard>> disk_;

  mutable std::mutex peerMu_;
  std::string peerID_;                  // guarded by peerMu_
  std::vector<std::string> peerAddrs_;  // guarded by peerMu_
  std::atomic<int64_t> relayOK_{0};

  std::atomic<bool> chainDown_{false};
  std::atomic<bool> authMissingLogged_{false};
  uploadauth::NonceCache uploadNonces_ = uploadauth::NonceCache::forMiner();
  std::counting_semaphore<kAuthLookupSlots> authLookups_{kAuthLookupSlots};
  std::mutex announceMu_;
  const std::shared_ptr<ShardBufferPool> shardBuffers_ =
      std::make_shared<ShardBufferPool>(kIdleShardBufferBytes);
  MinerMetrics metrics_;
};

}  // namespace korvel::miner
