#pragma once
// The miner's HTTP service: shard uploads (whole and resumable), shard downloads behind the
// serve gate, and the small health, version, capabilities, identity, status and metrics
// answers. Every answer carries the three service headers. Connections are served on one
// I/O context by a few threads; routes that block on disk, the gateway or the chain run on a
// bounded worker pool, and the answers are written back without holding a worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/korvel-miner/core/build_info.h"
#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/response_writer.h"
#include "cmd/korvel-miner/intake/http_server.h"
#include "cmd/korvel-miner/intake/resumable_upload.h"
#include "cmd/korvel-miner/intake/serve_gate.h"
#include "cmd/korvel-miner/intake/upload_checks.h"
#include "cmd/korvel-miner/intake/upload_intake.h"
#include "uploadauth/envelope.h"
#include "util/error.h"
#include "util/shard_buffer.h"

namespace korvel::miner {

class Miner;

inline constexpr size_t kUploadSlots = 8;
inline constexpr size_t kMaxUploadBody = 64 * 1024 * 1024;
inline constexpr size_t kMaxHeaderBytes = 32 * 1024;
inline constexpr auto kBodyReadTimeout = std::chrono::seconds(300);
inline constexpr auto kHeaderReadTimeout = std::chrono::seconds(10);
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Threads that run the connections, each with its own event loop: one per core the process may
// run on, from 2 to 8 (fewer loops than cores leave a busy loop's connections waiting behind the
// others; the daemon's threads stay under 64 in all); and the pool for routes that block.
size_t ioThreadCount();
inline constexpr size_t kWorkerThreads = 16;

// One request as the handlers see it. The body is read only when a handler asks for it.
class ServiceRequest {
 public:
  virtual ~ServiceRequest() = default;
  virtual std::string_view method() const = 0;
  // The decoded path.
  virtual std::string_view path() const = 0;
  // The path as it was sent.
  virtual std::string_view rawPath() const { return path(); }
  // The first value of a query parameter; none when absent.
  virtual std::optional<std::string> query(std::string_view name) const = 0;
  virtual const uploadauth::HeaderFields& headers() const = 0;
  // "host:port" of the peer ("[v6]:port" for IPv6).
  virtual std::string_view remoteAddr() const = 0;
  // At most limit bytes; what lies beyond is left unread.
  virtual Result<std::string> readBody(size_t limit) = 0;
  // The same into a buffer leased from pool.
  virtual Result<ShardBuffer> readBody(size_t limit, ShardBufferPool& pool) = 0;
  // Later body reads must end by then.
  virtual void setReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual const Context& context() const = 0;
};

// Content-Type JSON, the status, the value and a newline. Texts that are not UTF-8 are
// replaced rather than refused.
void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value);
// A plain-text refusal: the text and a newline.
void writeError(ResponseWriter& w, int status, std::string_view text);

// "direct", "relay", "endpoint" or "none".
std::string reachabilityOf(const Miner& miner);
bool dialablePeerAddr(std::string_view multiaddr);
// "ip:" + the host of a remote address; empty for an empty address.
std::string uploaderIdentity(std::string_view remoteAddr);

// The upload road's shared parts: checks, acceptance, staging and the serve gate. The libp2p
// roads use the same object so that one serve cache and one set of rules serve all of them.
struct UploadCore {
  explicit UploadCore(Miner& m)
      : miner(m), checks(m), intake(m, checks), resumable(intake), gate(m) {}

  // p2pAuthorize: the libp2p upload server's check before it takes a slot or reads a byte.
  Result<void> p2pAuthorize(const Context& ctx, std::string_view meta, int64_t size, int64_t offset,
                            bool final);
  // p2pUpload: one admitted stream's document and bytes. peerID is the remote peer in base58
  // (empty when unknown); authorized says p2pAuthorize passed; digests, when given, are the
  // body's root and SHA-256; arrived, when given, the sink (from p2pArrivalSink) that took the
  // bytes as they came. The answer is one JSON value.
  Result<std::string> p2pUpload(const Context& ctx, std::string_view peerID, bool authorized,
                                std::string_view meta, BytesView body, int64_t offset, bool final,
                                const storage::ShardDigests* digests = nullptr,
                                p2pnet::ArrivalSink* arrived = nullptr);
  // p2pArrivalSink: where the upload server writes a whole shard's bytes as they arrive.
  std::shared_ptr<p2pnet::ArrivalSink> p2pArrivalSink() const { return intake.arrivalFile(); }
  Miner& miner;
  UploadChecks checks;
  UploadIntake intake;
  ResumableUploads resumable;
  ServeGate gate;
};

class UploadServer {
 public:
  // Raises the soft descriptor limit to the hard one and caps connections by it.
  UploadServer(Miner& miner, BuildInfo build, std::shared_ptr<UploadCore> core = nullptr,
               ServiceLimits limits = {});
  ~UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  // Binds and listens ("host:port"; an empty host is every interface; port 0 picks one).
  Result<void> listen(std::string_view address);
  uint16_t port() const { return http_.port(); }
  // Accepts until the listener fails or stop() is called; returns the listener's error, or
  // nothing after stop().
  Result<void> serve();
  // listen then serve.
  Result<void> listenAndServe(std::string_view address);
  // Ends serve(), closes every connection and waits for their handlers.
  void stop();

  // The route table, with the service headers set first.
  void handle(ServiceRequest& req, ResponseWriter& w);
  // A shard GET whose serve decision is cached: answered on the I/O thread.
  bool handleWithoutBlocking(ServiceRequest& req, ResponseWriter& w);
  void serviceHeaders(ResponseWriter& w) const;

  UploadCore& core() { return *core_; }
  size_t freeUploadSlots() const { return kUploadSlots - busy_.load(); }
  // Connections open now.
  size_t openConnections() const;

 private:
  void upload(ServiceRequest& req, ResponseWriter& w);
  void uploadResume(ServiceRequest& req, ResponseWriter& w);
  // servable: the serve gate's decision when the caller has it already.
  void getShard(ServiceRequest& req, ResponseWriter& w, std::string_view name,
                std::optional<bool> servable = std::nullopt);
  void status(ResponseWriter& w);
  void health(ResponseWriter& w);
  void versionInfo(ResponseWriter& w);
  void capabilities(ResponseWriter& w);
  void identity(ResponseWriter& w);

  bool tryTakeSlot();
  void releaseUpload();

  Miner& miner_;
  const BuildInfo build_;
  std::shared_ptr<UploadCore> core_;
  std::atomic<size_t> busy_{0};

  // Last: it stops first, before the members its handlers use.
  HttpServer http_;
};

// What start-up runs in its own task: the service on addr until the listener fails.
// core: the one the libp2p roads share, so there is one serve cache; none makes a fresh one.
Result<void> serveUploadService(const Context& ctx, Miner& miner, const std::string& addr,
                                const BuildInfo& build = {},
                                std::shared_ptr<UploadCore> core = nullptr);

}  // namespace korvel::miner
