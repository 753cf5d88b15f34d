/*
 * Builds shard data and loopback servers for the repair tests. encodeSegment makes the bytes,
 * Holders and Gateway serve them over HTTP, and taskFor describes one of those shards as a repair
 * task. A test fills the gateway's grid with endpoints taken from Holders, then builds a miner
 * with the gateway's URL. Both servers note each request before choosing an answer, so failed
 * requests show up in the records too. A mutex in each server class guards the prepared answers
 * and the request records, so answers may be changed while the server runs.
 */
#pragma once
// What the repair tests share: a 4 + 2 segment encoded with the erasure coder, a loopback
// gateway with the shard grid and the relay, loopback holders behind "public" names, and a
// miner object pointed at that gateway.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/repair/guarded_fetch.h"
#include "cmd/korvel-miner/store/shard_store_testdir.h"
#include "erasure/coder.h"
#include "korvel/storage/v1/storage.pb.h"
#include "testing/http_server/http_server.h"
#include "util/bytes.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner::repairtest {

using korvel::testing::HttpAnswer;
using korvel::testing::HttpExchange;
using korvel::testing::LoopbackHttpServer;

inline constexpr char kKey[] = "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";
inline constexpr char kIntent[] = "intent-7";

// k data shards of len bytes and their m parity shards.
inline std::vector<Bytes> encodeSegment(int k, int m, size_t len, uint8_t seed = 3) {
  // Data and parity share one vector, shards 0 to k-1 being data and k to k+m-1 parity, so a shard
  // index works directly as a position in it.
  std::vector<Bytes> shards(static_cast<size_t>(k + m), Bytes(len));
  for (int i = 0; i < k; ++i) {
    for (size_t j = 0; j < len; ++j) {
      // The value wraps modulo 256: with seed 3, byte 0 is 51 in shard 0, 152 in shard 1 and 98 in
      // shard 3 (354 - 256). Since j * 7 repeats every 256 bytes, j >> 9 adds one more per 512
      // bytes; without it the full 1024-byte leaves of a shard would all be equal.
      shards[static_cast<size_t>(i)][j] =
          static_cast<uint8_t>(seed * 17 + i * 101 + j * 7 + (j >> 9));
    }
  }
  auto coder = erasure::Coder::create(k, m).value();
  // The views and spans point into shards, so the vector must not grow or be reassigned before
  // encode has run.
  std::vector<BytesView> data(shards.begin(), shards.begin() + k);
  std::vector<std::span<uint8_t>> parity;
  // The spans are writable, so encode fills the tail of shards in place and nothing has to be
  // copied back.
  for (int i = k; i < k + m; ++i) parity.emplace_back(shards[static_cast<size_t>(i)]);
  if (!coder.encode(data, parity)) throw std::runtime_error("encode failed");
  return shards;
}

// "hN.example" resolves to a public-looking address; every dial lands on the holders' server.
class HolderResolver final : public Resolver {
 public:
  Result<std::vector<IpBytes>> lookup(const Context&, const std::string& host) const override {
    int n = 0;
    if (std::sscanf(host.c_str(), "h%d.example", &n) != 1) {
      return failf("lookup {}: no such host", host);
    }
    // The number in the name becomes the last octet, so h3.example gets an address ending in 3,
    // and n has to stay within 0 to 255.
    return std::vector<IpBytes>{parseIp(fmt::format("93.184.216.{}", n))};
  }
};
class HolderDialer final : public Dialer {
 public:
  // Stays 0 until the Holders constructor stores the server's real port here.
  uint16_t port = 0;
  Result<int> connect(const Context& ctx, BytesView, uint16_t) const override {
    // The address and port asked for are dropped. The caller sees the public-looking address from
    // the resolver, while the connection stays on this machine.
    return real_.connect(ctx, parseIp("127.0.0.1"), port);
  }

 private:
  SystemDialer real_;
};

// Answers by the Host header's name; records every target asked for.
class Holders {
 public:
  // The constructor body runs after every member is built, so the server declared last already has
  // its port.
  Holders() { dialer.port = server.port(); }
  // Carries the server's port, but the host name alone decides which answer comes back.
  std::string endpoint(int n) const {
    return fmt::format("http://h{}.example:{}", n, server.port());
  }
  void set(int n, HttpAnswer a) {
    std::lock_guard lock(mu_);
    // Replaces an earlier answer for the same holder, so a test can change a holder's behaviour
    // midway.
    answers_[fmt::format("h{}.example", n)] = std::move(a);
  }
  void serve(int n, BytesView shard) {
    HttpAnswer a = HttpAnswer::text(200, toString(shard));
    a.contentType = "application/octet-stream";
    set(n, a);
  }
  // Counts requests from all holders together, including those answered with 404.
  size_t hits() const {
    std::lock_guard lock(mu_);
    return targets_.size();
  }

  HolderResolver resolver;
  HolderDialer dialer;
  // Built from the two members above it, so they have to stay declared before it.
  GuardedClient client{resolver, dialer};

 private:
  HttpAnswer answer(const HttpExchange& x) {
    std::lock_guard lock(mu_);
    targets_.push_back(x.target);
    std::string host = x.headers.count("host") ? x.headers.at("host") : "";
    // Cuts the port off: h3.example:5000 becomes h3.example, the form set uses as its key. Without
    // a colon, find gives npos and the whole name is kept.
    host = host.substr(0, host.find(':'));
    auto it = answers_.find(host);
    return it == answers_.end() ? HttpAnswer::text(404, "no such shard") : it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, HttpAnswer> answers_;
  std::vector<std::string> targets_;

 public:
  // Members are built in declaration order and destroyed in reverse. Being last, the server starts
  // after the mutex, map and list its handler uses, and goes before them.
  LoopbackHttpServer server{[this](const HttpExchange& x) { return answer(x); }};
};

// One row of the shard grid, sent as one JSON object.
struct GridEntry {
  int32_t segment = 0;
  int32_t index = 0;
  std::string endpoint;
  std::string hash;
  int64_t size = 0;
  bool committed = true;
};

// The gateway's shard grid and relay.
class Gateway {
 public:
  void setGrid(std::vector<GridEntry> grid) {
    std::lock_guard lock(mu_);
    grid_ = std::move(grid);
  }
  // From here on this answer replaces the grid built from setGrid, which lets a test send an error
  // status or a malformed body.
  void setGridAnswer(HttpAnswer a) {
    std::lock_guard lock(mu_);
    gridAnswer_ = std::move(a);
  }
  // The key is whatever follows "/shards/" in the request path; a key that was not set gets a 404.
  void relay(const std::string& key, HttpAnswer a) {
    std::lock_guard lock(mu_);
    relay_[key] = std::move(a);
  }
  void relayBytes(const std::string& key, BytesView b) {
    HttpAnswer a = HttpAnswer::text(200, toString(b));
    a.contentType = "application/octet-stream";
    // relay takes the lock itself. std::mutex is not recursive, so this method must not hold it
    // here.
    relay(key, a);
  }
  // Returns a copy, so count can walk the list without holding the lock.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  size_t count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& t : targets()) n += t.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::string url() const { return server.url(); }

 private:
  HttpAnswer answer(const HttpExchange& x) {
    std::lock_guard lock(mu_);
    targets_.push_back(x.target);
    // Any intent id matches, yet the reply always names kIntent.
    if (x.path.starts_with("/intents/") && x.path.ends_with("/shards")) {
      if (gridAnswer_) return *gridAnswer_;
      nlohmann::json shards = nlohmann::json::array();
      for (const auto& e : grid_) {
        // The holder address and the empty shard_cid are the same in every row, and extra has no
        // counterpart in GridEntry, so a reader of the grid must cope with a field it may not
        // know.
        shards.push_back({{"segment_id", e.segment},
                          {"shard_index", e.index},
                          {"miner_address", "0xholder"},
                          {"endpoint", e.endpoint},
                          {"shard_hash", e.hash},
                          {"shard_cid", ""},
                          {"shard_size", e.size},
                          {"committed", e.committed},
                          {"extra", 1}});
      }
      return HttpAnswer::json(200,
                              nlohmann::json{{"intent_id", kIntent}, {"shards", shards}}.dump());
    }
    if (x.path.starts_with("/shards/")) {
      // "/shards/" is 8 characters long, so "/shards/abc" looks up "abc".
      auto it = relay_.find(x.path.substr(8));
      if (it != relay_.end()) return it->second;
      return HttpAnswer::text(404, "not found");
    }
    return HttpAnswer::text(404, "no route");
  }

  mutable std::mutex mu_;
  std::vector<GridEntry> grid_;
  std::optional<HttpAnswer> gridAnswer_;
  std::map<std::string, HttpAnswer> relay_;
  std::vector<std::string> targets_;

 public:
  // Declared last for the same reason as in Holders: the handler uses the members above.
  LoopbackHttpServer server{[this](const HttpExchange& x) { return answer(x); }};
};

// Throws when either step fails, so a test stops at the setup error and never gets a null or
// half-built miner.
inline std::unique_ptr<Miner> makeMiner(const std::string& gateway, const std::string& dir,
                                        const Clock& clock = systemClock()) {
  auto tx = TxClient::create(gateway, kKey, "korvel-testnet", "wei", 2'000'000);
  if (!tx) throw std::runtime_error(tx.error().message());
  auto m = Miner::create(gateway, std::shared_ptr<TxClient>(std::move(*tx)), dir, clock);
  if (!m) throw std::runtime_error(m.error().message());
  return std::move(*m);
}

// index may name a data or a parity shard and must lie inside shards, as it is not checked. Hash
// and size come from the shard itself, so a correctly rebuilt shard matches the task.
inline storage::v1::RepairTask taskFor(const std::vector<Bytes>& shards, int32_t index) {
  storage::v1::RepairTask t;
  // For index 4 this gives "intent-7:0:4", the 0 being the segment index set below.
  t.set_task_id(fmt::format("{}:0:{}", kIntent, index));
  t.set_intent_id(kIntent);
  t.set_segment_index(0);
  t.set_shard_index(index);
  t.set_shard_hash(storage::ShardHash(shards[static_cast<size_t>(index)]));
  t.set_shard_size(static_cast<int64_t>(shards[static_cast<size_t>(index)].size()));
  t.set_reason("missing_shard");
  t.set_status("pending");
  t.set_reward("1000");
  t.set_proof_leaf_size(1024);
  // Leaf 1 starts at byte 1024, so the shard needs more than 1024 bytes to have it.
  t.set_proof_leaf_index(1);
  return t;
}

}  // namespace korvel::miner::repairtest
