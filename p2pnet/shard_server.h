#pragma once
// The server side of the shard fetch protocol: a reader sends one length-prefixed JSON
// request, the miner answers one status byte and, after status 0, the shard's raw bytes until
// it closes the stream.
//
// Threads: the request is read and the shard written by coroutines on the connection's
// strand under the stream deadline; only the fetcher and the shard check (disk, hashing) run
// on the server's own workers, one per slot, so a stalled reader never holds a thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "libp2p/host/host.h"
#include "p2pnet/admission.h"
#include "p2pnet/shard_request.h"
#include "p2pnet/stream_tracker.h"
#include "p2pnet/worker_pool.h"
#include "util/burst_log.h"
#include "util/context.h"
#include "util/shard_buffer.h"

namespace korvel::p2pnet {

inline constexpr std::string_view kShardProtocol = "/korvel/shard/1.0.0";

enum class ShardStatus : uint8_t { kOK = 0, kNotFound = 1, kBadRequest = 2, kBusy = 3 };

// What a fetcher hands the server: the shard in a leased buffer (returned to its pool once the
// bytes went out), and whether the fetcher already checked it against the request's hash and
// CID, so the server need not hash the same bytes again.
struct FetchedShard {
  FetchedShard() = default;
  // For fetchers that hold their shards in memory: a copy, unchecked.
  FetchedShard(const Bytes& bytes);  // NOLINT(google-explicit-constructor)
  FetchedShard(ShardBuffer bytes, bool verified) : bytes(std::move(bytes)), verified(verified) {}

  ShardBuffer bytes;
  bool verified = false;
};

// Source of shard bytes; runs on a worker thread and may block.
using ShardFetcher = std::function<Result<FetchedShard>(const Context&, const ShardRequest&)>;

struct ShardServerOptions {
  std::chrono::milliseconds timeout{60'000};  // stream deadline and fetch time-out
  int maxConcurrent = 8;                      // slots in all (0 or less: no limit)
  int maxPerPeer = 2;                         // slots per remote peer (0 or less: no limit)
  // Slots per remote address (limitAddress: the IP, or the relay of a relayed peer; 0 or
  // less: no limit): half of all, so one machine with many identities leaves half to others.
  int maxPerAddress = 4;
  // A write of the shard that makes no progress this long (a reader that reads nothing) ends
  // the stream and frees its slot long before the stream deadline.
  std::chrono::milliseconds writeProgressTimeout{10'000};
  int64_t maxBytes = 134'217'728;  // shard bytes being sent at once (0 or less: none)
  // Runs once a shard's bytes were written whole; refused or failed fetches never reach it.
  std::function<void()> onServed;
  // Threads for the fetcher and the shard check, shared with a fetcher that splits its work
  // across them; none given: the server makes its own, one per slot.
  std::shared_ptr<WorkerPool> workers;
};

class ShardServer : public std::enable_shared_from_this<ShardServer> {
 public:
  ShardServer(std::shared_ptr<libp2p::Host> host, ShardFetcher fetch, ShardServerOptions opts);
  ~ShardServer();
  ShardServer(const ShardServer&) = delete;
  ShardServer& operator=(const ShardServer&) = delete;

  // Removes the stream handler, cancels the fetchers' contexts, resets the streams being
  // served and waits for them to end. Blocks: never call it from a network thread.
  void Close();

  // One exchange on an incoming stream (the caller closes the stream).
  libp2p::Task<void> handle(std::shared_ptr<libp2p::Stream> s);
  // address empty: counted per peer and in all only.
  Admission acquire(const libp2p::PeerId& peer, const std::string& address = {});
  bool reserveBytes(int64_t n);
  void releaseBytes(int64_t n);

  const ShardServerOptions& options() const { return opts_; }
  // Counters, for tests: all zero when no stream is open.
  int inFlight() const;
  int64_t inFlightBytes() const;
  size_t peersHoldingSlots() const;

  // handle with the bookkeeping around it: tracked for Close, the stream closed after.
  libp2p::Task<void> serveStream(std::shared_ptr<libp2p::Stream> s);

 private:
  std::shared_ptr<libp2p::Host> host_;
  std::shared_ptr<const ShardFetcher> fetch_;
  const ShardServerOptions opts_;

  // Writes the shard in pieces, each under the progress time-out.
  libp2p::Task<bool> writeShard(libp2p::Stream& s, BytesView shard, libp2p::TimePoint deadline);

  mutable std::mutex mu_;  // guards the four counters below
  int inFlight_ = 0;
  int64_t inFlightBytes_ = 0;
  std::map<libp2p::PeerId, int> perPeer_;
  std::map<std::string, int, std::less<>> perAddress_;

  // One line per burst for each limit reached.
  BurstLog allBusyLog_;
  BurstLog peerBusyLog_;
  BurstLog addressBusyLog_;
  BurstLog stalledLog_;

  std::stop_source stop_;
  StreamTracker streams_;
  std::once_flag closeOnce_;
  std::shared_ptr<WorkerPool> workers_;
};

// "p2pnet: host is required" / "p2pnet: shard fetcher is required"; registers the handler
// for kShardProtocol.
Result<std::shared_ptr<ShardServer>> NewShardServer(std::shared_ptr<libp2p::Host> host,
                                                    ShardFetcher fetch,
                                                    ShardServerOptions opts = {});

}  // namespace korvel::p2pnet
