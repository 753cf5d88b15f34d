#pragma once
// The server side of the shard upload protocol: a length-prefixed JSON header that embeds the
// upload document and says how many bytes follow, the raw shard bytes, and the answer: one
// status byte and a length-prefixed JSON message.
//
// Threads: the header and the body are read by coroutines on the connection's strand under the
// header time, the body idle time and the stream deadline, so a silent uploader holds no thread.
// The authorizer runs on workers of its own (it runs before the slot limits, so a crowd of
// uploaders waiting to be authorized cannot take the threads of admitted uploads) and the
// handler on one worker per slot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "libp2p/host/host.h"
#include "p2pnet/admission.h"
#include "p2pnet/arrival_sink.h"
#include "p2pnet/stream_tracker.h"
#include "p2pnet/worker_pool.h"
#include "util/burst_log.h"
#include "util/context.h"
#include "util/shard_buffer.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::p2pnet {

inline constexpr std::string_view kUploadProtocol = "/korvel/shard/upload/1.0.0";
inline constexpr std::string_view kUploadBusyText = "miner upload slots are busy; retry shortly";

enum class UploadStatus : uint8_t { kOK = 0, kRejected = 2, kBusy = 3 };

// What the handler runs under: its context, and what the server knows of the uploader.
class UploadCall {
 public:
  UploadCall(Context ctx, std::string peer, bool authorized)
      : ctx_(std::move(ctx)), peer_(std::move(peer)), authorized_(authorized) {}
  const Context& context() const { return ctx_; }

 private:
  friend const std::string& UploadPeer(const UploadCall& call);
  friend bool UploadAuthorized(const UploadCall& call);
  Context ctx_;
  std::string peer_;
  bool authorized_;
};

// The uploader's peer id in base58.
inline const std::string& UploadPeer(const UploadCall& call) { return call.peer_; }
// True when the server has an authorizer and it admitted this upload.
inline bool UploadAuthorized(const UploadCall& call) { return call.authorized_; }

// Decides before any slot is taken or body byte read; runs on a worker and may block.
using UploadAuthorizer = std::function<Result<void>(const Context&, std::string_view meta,
                                                    int64_t size, int64_t offset, bool final)>;
// The bytes of one upload, in a buffer leased from the server's pool.
struct UploadBody {
  ShardBuffer bytes;
  // Set for a whole shard (offset 0 or less, final): its root at kShardLeafSize and its SHA-256,
  // computed as the bytes arrived.
  std::optional<storage::ShardDigests> digests;
  // The sink that took every byte of a whole shard, when one was made.
  std::shared_ptr<ArrivalSink> sink;
  // A copy of the bytes, for handlers that keep their own.
  operator Bytes() && { return Bytes(bytes.view().begin(), bytes.view().end()); }
};

// Stores the bytes and returns the answer; runs on a worker and may block.
using UploadHandler = std::function<Result<std::string>(
    const UploadCall&, std::string_view meta, UploadBody body, int64_t offset, bool final)>;

struct UploadServerOptions {
  std::chrono::milliseconds timeout{120'000};  // stream deadline; authorizer and handler time-out
  int maxConcurrent = 8;                       // slots in all (0 or less: no limit)
  int maxPerPeer = 2;                          // per peer (0 or less: no limit)
  int maxPerIP = 4;                            // per IP address (0 or less: no limit)
  int64_t maxBytes = 67'108'864;               // declared sizes at once (0 or less: no limit)
  std::chrono::milliseconds headerTimeout{15'000};  // read deadline for the header (0: none)
  std::chrono::milliseconds bodyIdle{15'000};       // longest wait for each read of the body
  size_t authorizerThreads = 8;
  // Uploads being authorized or waiting for an authorizer thread, over all peers; more are
  // answered busy (0: no limit). Each holds its header (up to 64 KiB) while it waits, and 64
  // keeps the queue a few rounds of the authorizer threads deep.
  int maxPendingAuthorizations = 64;
  // Where bodies are read into; none: a pool of the server's own, as large as maxBytes.
  std::shared_ptr<ShardBufferPool> buffers;
  ArrivalSinkFactory arrivalSink;
};

class ShardUploadServer : public std::enable_shared_from_this<ShardUploadServer> {
 public:
  ShardUploadServer(std::shared_ptr<libp2p::Host> host, UploadHandler handle,
                    UploadServerOptions opts);
  ~ShardUploadServer();
  ShardUploadServer(const ShardUploadServer&) = delete;
  ShardUploadServer& operator=(const ShardUploadServer&) = delete;

  void SetAuthorizer(UploadAuthorizer authorize);
  // Removes the stream handler, cancels the authorizer's and the handler's contexts, resets the
  // streams being served and waits for them to end. Blocks: never call it from a network thread.
  void Close();

  // One upload on an incoming stream (the caller closes the stream).
  libp2p::Task<void> serve(std::shared_ptr<libp2p::Stream> s);
  Admission acquire(const libp2p::PeerId& peer, const std::string& ip, int64_t size);

  const UploadServerOptions& options() const { return opts_; }
  // Counters, for tests: all zero when no upload holds a slot.
  int inFlight() const;
  int64_t inFlightBytes() const;
  size_t peersHoldingSlots() const;
  size_t ipsHoldingSlots() const;
  int pendingAuthorizations() const;

  // serve with the bookkeeping around it: tracked for Close, the stream closed after.
  libp2p::Task<void> serveStream(std::shared_ptr<libp2p::Stream> s);

 private:
  std::shared_ptr<const UploadAuthorizer> authorizer() const;
  bool reserveAuthorization();

  std::shared_ptr<libp2p::Host> host_;
  std::shared_ptr<const UploadHandler> handle_;
  const UploadServerOptions opts_;
  const std::shared_ptr<ShardBufferPool> buffers_;

  mutable std::mutex mu_;  // guards the counters, pendingAuth_ and authorize_
  std::shared_ptr<const UploadAuthorizer> authorize_;
  int inFlight_ = 0;
  int64_t inFlightBytes_ = 0;
  std::map<libp2p::PeerId, int> perPeer_;
  std::map<std::string, int> perIP_;
  int pendingAuth_ = 0;
  BurstLog authBusyLog_;

  std::stop_source stop_;
  StreamTracker streams_;
  std::once_flag closeOnce_;
  WorkerPool authWorkers_;
  WorkerPool workers_;
};

// "p2pnet: host is required" / "p2pnet: upload handler is required"; registers the handler
// for kUploadProtocol.
Result<std::shared_ptr<ShardUploadServer>> NewShardUploadServer(std::shared_ptr<libp2p::Host> host,
                                                                UploadHandler handle,
                                                                UploadServerOptions opts = {});

// The IP of a remote address; empty when there is none or the connection is relayed.
std::string remoteIP(const libp2p::Multiaddr& addr);

}  // namespace korvel::p2pnet
