/*
 * Takes shard uploads from the host's streams and answers each with a status. A stream passes
 * through dispatch and serveStream into serve, which reads the header, asks the authorizer, takes
 * a slot, reads the body and runs the handler, in that order, so that each costlier step is
 * reached only after the cheaper checks. Blocking work goes to two worker pools while the
 * coroutine waits without a thread. The slot counters, the pending count and the authorizer are
 * shared by all streams under mu_, and Close cancels and waits for what is being served.
 */
#include "p2pnet/upload_server.h"

#include <fmt/format.h>

#include "libp2p/multiformats/multicodec.h"
#include "p2pnet/length_prefixed.h"
#include "p2pnet/upload_io.h"
#include "p2pnet/upload_request.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::p2pnet {

using libp2p::Clock;
using libp2p::Stream;
using libp2p::Task;

namespace {

constexpr uint8_t kRejected = static_cast<uint8_t>(UploadStatus::kRejected);

// The host may still hand over a stream when the server is already gone; such a stream is reset.
// Otherwise self keeps the server alive until the stream has been served.
Task<void> dispatch(std::weak_ptr<ShardUploadServer> weak, std::shared_ptr<Stream> s) {
  if (auto self = weak.lock()) {
    co_await self->serveStream(std::move(s));
  } else {
    s->reset();
  }
}

// An upload's bytes as they arrive, with a whole shard's hashing (and its sink) right behind them.
struct ArrivingBody {
  ArrivingBody(ShardBuffer b, bool wholeShard, std::shared_ptr<ArrivalSink> s)
      : bytes(std::move(b)), sink(wholeShard ? std::move(s) : nullptr) {
    if (wholeShard) {
      hasher.emplace(storage::kShardLeafSize, -1, true);
      // The callback holds this and the hashing holds a pointer into bytes, so the object must
      // stay where it was made; serve creates it with make_shared and passes the pointer around.
      hashing.emplace(bytes.data(), [this](BytesView piece) {
        hasher->update(piece);
        if (sink) sink->write(piece);
      });
    }
  }
  // Once the whole body is there.
  UploadBody take() {
    std::optional<storage::ShardDigests> digests;
    if (hashing) {
      // Has to run before bytes is moved out below, since the hashing reads from that buffer.
      // Bytes that no helper has hashed yet are hashed here.
      hashing->finish(bytes.size());
      digests = hasher->finishDigests();
    }
    // Leaves this object without its buffer and sink, so take may be called only once.
    return UploadBody{std::move(bytes), std::move(digests), std::move(sink)};
  }

  ShardBuffer bytes;
  std::shared_ptr<ArrivalSink> sink;
  std::optional<storage::ShardHasher> hasher;
  // Declared last so that it is destroyed first, before the hasher, sink and buffer that it uses.
  std::optional<HashBehind> hashing;
};

}  // namespace

std::string remoteIP(const libp2p::Multiaddr& addr) {
  if (addr.components().empty()) return {};
  // A relayed address carries the relay's IP, and counting that would put unrelated uploaders
  // under one per-IP limit.
  if (addr.toString().find("/p2p-circuit") != std::string::npos) return {};
  for (const auto& c : addr.components()) {
    // The multiaddr codes of ip4 and ip6; the first match in the address wins.
    if (c.code() == 4 || c.code() == 41) return c.valueText();
  }
  return {};
}

// A pool of the server's own holds at least kMaxShardSize, so the largest shard fits even when
// maxBytes is smaller or 0 for no limit. Without a slot limit the handler pool still needs a size
// and gets 8 threads.
ShardUploadServer::ShardUploadServer(std::shared_ptr<libp2p::Host> host, UploadHandler handle,
                                     UploadServerOptions opts)
    : host_(std::move(host)),
      handle_(std::make_shared<const UploadHandler>(std::move(handle))),
      opts_(opts),
      buffers_(opts_.buffers ? opts_.buffers
                             : std::make_shared<ShardBufferPool>(static_cast<size_t>(
                                   std::max<int64_t>(opts_.maxBytes, kMaxShardSize)))),
      authWorkers_(std::max<size_t>(1, opts.authorizerThreads)),
      // A slot holder never waits for a thread.
      workers_(static_cast<size_t>(opts.maxConcurrent > 0 ? opts.maxConcurrent : 8)) {}

ShardUploadServer::~ShardUploadServer() { Close(); }

Result<std::shared_ptr<ShardUploadServer>> NewShardUploadServer(std::shared_ptr<libp2p::Host> host,
                                                                UploadHandler handle,
                                                                UploadServerOptions opts) {
  if (!host) return fail("p2pnet: host is required");
  if (!handle) return fail("p2pnet: upload handler is required");
  // Owned by a shared_ptr from the start, because serveStream and acquire call shared_from_this.
  auto server = std::make_shared<ShardUploadServer>(host, std::move(handle), opts);
  // Weak: the host's handler table must not keep a server alive that nobody closes.
  std::weak_ptr<ShardUploadServer> weak = server;
  host->setStreamHandler(std::string(kUploadProtocol), [weak](std::shared_ptr<Stream> s) {
    return dispatch(weak, std::move(s));
  });
  return server;
}

// An empty function removes the authorizer, and later uploads then go straight to the slot limits.
// An upload that has already fetched the previous authorizer still finishes with that one.
void ShardUploadServer::SetAuthorizer(UploadAuthorizer authorize) {
  auto shared =
      authorize ? std::make_shared<const UploadAuthorizer>(std::move(authorize)) : nullptr;
  std::lock_guard lock(mu_);
  authorize_ = std::move(shared);
}

// Returns a shared pointer so that the caller can run the authorizer without holding mu_, and a
// SetAuthorizer meanwhile cannot destroy it.
std::shared_ptr<const UploadAuthorizer> ShardUploadServer::authorizer() const {
  std::lock_guard lock(mu_);
  return authorize_;
}

void ShardUploadServer::Close() {
  // Done once: a second Close, such as the destructor's, must not remove a handler that another
  // server has registered since.
  std::call_once(closeOnce_, [&] { host_->removeStreamHandler(std::string(kUploadProtocol)); });
  // Before the wait, so that an authorizer or handler that watches its context can give up early
  // instead of holding Close until its time-out.
  stop_.request_stop();
  streams_.closeAndWait();
}

Task<void> ShardUploadServer::serveStream(std::shared_ptr<Stream> s) {
  // Keeps the server alive until the stream has left the tracker, even if its owner lets go of it
  // meanwhile.
  auto self = shared_from_this();
  if (!streams_.enter(s)) {
    s->reset();
    co_return;
  }
  co_await serve(s);
  co_await s->close();
  // Last, so that the wait in Close also covers the closing of the stream.
  streams_.leave(s);
}

Task<void> ShardUploadServer::serve(std::shared_ptr<Stream> s) {
  const auto deadline = Clock::now() + opts_.timeout;
  s->setDeadline(deadline);
  // Replaces only the read half of the deadline set above. The body reads set their own later, so
  // this limit covers just the header.
  if (opts_.headerTimeout.count() > 0) s->setReadDeadline(Clock::now() + opts_.headerTimeout);
  auto msg = co_await libp2p::readFramed(*s, kMaxMessageSize);
  if (!msg) co_return;  // nothing is written for a header that cannot be read
  auto decoded = decodeUploadRequest(*msg);
  if (!decoded || decoded->Meta.empty()) {
    co_await writeUploadStatus(*s, kRejected, "invalid upload envelope");
    co_return;
  }
  const UploadRequest req = *std::move(decoded);
  // The decoder lets any int64 through, so this check has to come before the size is counted
  // against the limits or used for a buffer. 67108864 passes, while 0 and 67108865 are refused.
  if (req.Size < 1 || req.Size > kMaxShardSize) {
    co_await writeUploadStatus(*s, kRejected, "invalid shard size");
    co_return;
  }

  // Before any slot or body byte: an unauthorized uploader never makes us hold its data.
  auto authorize = authorizer();
  if (authorize) {
    if (!reserveAuthorization()) {
      authBusyLog_.note(fmt::format(
          "p2p: {} upload authorizations are pending; further uploads are answered busy",
          opts_.maxPendingAuthorizations));
      co_await writeUploadStatus(*s, static_cast<uint8_t>(UploadStatus::kBusy), kUploadBusyText);
      co_return;
    }
    // Ends with this block, so a place is held through the queue, the authorizer and a refusal's
    // answer, but not while the body arrives.
    ScopeExit authDone{[this] {
      std::lock_guard lock(mu_);
      --pendingAuth_;
    }};
    // The time starts before the job is queued, so waiting for an authorizer thread counts towards
    // it.
    const Context ctx = Context(stop_.get_token()).withTimeout(opts_.timeout);
    std::function<Result<void>()> job = [authorize, ctx, req] {
      // A job whose time ran out in the queue, or that Close cancelled, ends here without calling
      // the authorizer.
      if (auto e = ctx.err()) return Result<void>(std::unexpected(*e));
      return (*authorize)(ctx, req.Meta, req.Size, req.Offset, req.Final);
    };
    auto ok = co_await authWorkers_.run(std::move(job));
    if (!ok) {
      co_await writeUploadStatus(*s, kRejected, ok.error().text());
      co_return;
    }
  }

  const libp2p::PeerId peer = s->remotePeer();
  // Counts the full declared size before a body byte arrives, so uploads in progress cannot
  // outgrow maxBytes together.
  Admission slot = acquire(peer, remoteIP(s->remoteAddr()), req.Size);
  if (!slot.admitted) {
    co_await writeUploadStatus(*s, static_cast<uint8_t>(UploadStatus::kBusy), kUploadBusyText);
    co_return;
  }
  // Runs when the coroutine ends on whatever path, so the slot is held until the answer has been
  // written.
  ScopeExit releaseSlot{slot.release};

  // A whole shard is hashed on a worker right behind its arrival: the handler finds its digests
  // ready, and the network thread only moves bytes.
  const bool wholeShard = req.Offset <= 0 && req.Final;
  auto sink = wholeShard && opts_.arrivalSink ? opts_.arrivalSink() : nullptr;
  auto body = std::make_shared<ArrivingBody>(buffers_->acquire(static_cast<size_t>(req.Size)),
                                             wholeShard, std::move(sink));
  // The helper holds a worker while the body arrives: one a slot, so without a slot limit the
  // handler's worker hashes it all instead, and no finished upload waits behind slow bodies.
  if (body->hashing && opts_.maxConcurrent > 0) body->hashing->start(body, workers_);
  // A body that does not arrive whole lets its helper go, also when this coroutine is destroyed
  // mid-read at shutdown: a helper left waiting would hold its worker, and the pool's join.
  bool arrived = false;
  // Declared after body, so it runs while body still exists.
  ScopeExit releaseHelper{[&body, &arrived] {
    if (!arrived && body->hashing) body->hashing->abandon();
  }};
  auto read = co_await readUploadBody(*s, body->bytes.span(), opts_.bodyIdle, deadline,
                                      body->hashing ? &*body->hashing : nullptr);
  if (!read) co_return;  // nor for a body that does not arrive whole
  // From here on the handler's take finishes the hashing, so it must not be abandoned any more.
  arrived = true;

  // The handler gets the full time-out counted from here, however long the body took.
  UploadCall call(Context(stop_.get_token()).withTimeout(opts_.timeout), peer.toString(),
                  authorize != nullptr);
  // Shared, not captured by value: std::function wants a copyable job, and the buffer moves.
  std::function<Result<std::string>()> job = [handle = handle_, call, req, body] {
    return (*handle)(call, req.Meta, body->take(), req.Offset, req.Final);
  };
  auto answer = co_await workers_.run(std::move(job));
  if (!answer) {
    co_await writeUploadStatus(*s, kRejected, answer.error().text());
    co_return;
  }
  const uint8_t ok = static_cast<uint8_t>(UploadStatus::kOK);
  if (!co_await s->write(BytesView(&ok, 1))) co_return;
  (void)co_await libp2p::writeFramed(*s, asBytes(*answer));
}

// Test and increment share one lock, so two uploads cannot both take the last place. Each success
// must be paired with one decrement, which serve does on leaving the authorization block.
bool ShardUploadServer::reserveAuthorization() {
  std::lock_guard lock(mu_);
  if (opts_.maxPendingAuthorizations > 0 && pendingAuth_ >= opts_.maxPendingAuthorizations) {
    return false;
  }
  ++pendingAuth_;
  return true;
}

int ShardUploadServer::pendingAuthorizations() const {
  std::lock_guard lock(mu_);
  return pendingAuth_;
}

// Checks every limit before it changes a counter, so a refusal has nothing to undo and returns an
// empty release. With 40000000 bytes in flight and the default maxBytes of 67108864, an upload of
// 30000000 is refused, since the sum would be 70000000.
Admission ShardUploadServer::acquire(const libp2p::PeerId& peer, const std::string& ip,
                                     int64_t size) {
  if (size <= 0) return {[] {}, false};
  std::lock_guard lock(mu_);
  auto count = [](const auto& m, const auto& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  };
  if (opts_.maxConcurrent > 0 && inFlight_ >= opts_.maxConcurrent) return {[] {}, false};
  if (opts_.maxPerPeer > 0 && count(perPeer_, peer) >= opts_.maxPerPeer) return {[] {}, false};
  // An upload without a known IP, such as a relayed one, is bound only by the other limits.
  if (opts_.maxPerIP > 0 && !ip.empty() && count(perIP_, ip) >= opts_.maxPerIP) {
    return {[] {}, false};
  }
  if (opts_.maxBytes > 0 && inFlightBytes_ + size > opts_.maxBytes) return {[] {}, false};
  ++inFlight_;
  inFlightBytes_ += size;
  ++perPeer_[peer];
  if (!ip.empty()) ++perIP_[ip];
  // Shared by all copies of the release function, so calling it twice gives the slot back once.
  auto released = std::make_shared<bool>(false);
  // Held by the release function, which keeps the server and its mutex alive for as long as a slot
  // can still be given back.
  auto self = shared_from_this();
  return {[self, peer, ip, size, released] {
            std::lock_guard lock(self->mu_);
            if (*released) return;
            *released = true;
            --self->inFlight_;
            self->inFlightBytes_ -= size;
            auto drop = [](auto& m, const auto& k) {
              auto it = m.find(k);
              // An entry goes when its count reaches 0, so the maps do not grow with each peer or
              // IP ever seen.
              if (it != m.end() && --it->second < 1) m.erase(it);
            };
            drop(self->perPeer_, peer);
            if (!ip.empty()) drop(self->perIP_, ip);
          },
          true};
}

int ShardUploadServer::inFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

int64_t ShardUploadServer::inFlightBytes() const {
  std::lock_guard lock(mu_);
  return inFlightBytes_;
}

// The map's size is the answer because a release erases entries that reach 0.
size_t ShardUploadServer::peersHoldingSlots() const {
  std::lock_guard lock(mu_);
  return perPeer_.size();
}

// Uploads without a known IP are not in this map, so it can be empty while slots are held.
size_t ShardUploadServer::ipsHoldingSlots() const {
  std::lock_guard lock(mu_);
  return perIP_.size();
}

}  // namespace korvel::p2pnet
