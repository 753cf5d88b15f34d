/*
 * Serves shards over libp2p streams, one request per stream, answering with a status byte and, on
 * success, the shard bytes. NewShardServer registers a handler that leads through dispatch and
 * serveStream to handle, which reads the request, takes a slot, has a worker fetch and check the
 * shard, reserves its bytes and writes it out. The slot and byte counters are shared by all
 * streams and guarded by mu_; scope guards give back what was taken on every way out. Close undoes
 * the registration, requests stop and waits for the streams.
 */
#include "p2pnet/shard_server.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "libp2p/io/net_error.h"
#include "libp2p/multiformats/limit_address.h"
#include "p2pnet/length_prefixed.h"
#include "p2pnet/verify_shard.h"
#include "util/duration_text.h"

namespace korvel::p2pnet {

using libp2p::Stream;
using libp2p::Task;

namespace {

// Shard bytes handed to the stream per write: each piece must move within the progress
// time-out, and the multiplexer still has the next one queued while the last is sent.
constexpr size_t kWritePiece = 256 * 1024;

// What the worker found: a status, and the shard when it is 0.
struct Fetched {
  ShardStatus status = ShardStatus::kNotFound;
  ShardBuffer shard;
};

// Runs on a worker thread. The size is checked before VerifyShard, so an oversized shard is not
// hashed, and a fetcher that sets verified skips that check. A failed fetch and an empty shard
// both count as not found.
Fetched fetchAndCheck(const ShardFetcher& fetch, const Context& ctx, const ShardRequest& req) {
  auto got = fetch(ctx, req);
  if (!got || got->bytes.empty()) return {ShardStatus::kNotFound, {}};
  if (static_cast<int64_t>(got->bytes.size()) > kMaxShardSize) {
    return {ShardStatus::kBadRequest, {}};
  }
  if (!got->verified && !VerifyShard(req.Hash, req.Cid, got->bytes.view())) {
    return {ShardStatus::kBadRequest, {}};
  }
  return {ShardStatus::kOK, std::move(got->bytes)};
}

Task<Result<>> writeStatus(Stream& s, ShardStatus status) {
  // Lives in the coroutine frame, so the view stays valid while the write is suspended.
  const uint8_t b = static_cast<uint8_t>(status);
  co_return co_await s.write(BytesView(&b, 1));
}

// Holds the server only while its stream is served. Once the server is gone, a late stream is
// reset.
Task<void> dispatch(std::weak_ptr<ShardServer> weak, std::shared_ptr<Stream> s) {
  if (auto self = weak.lock()) {
    co_await self->serveStream(std::move(s));
  } else {
    s->reset();
  }
}

}  // namespace

FetchedShard::FetchedShard(const Bytes& bytes) : bytes(bytes.size()) {
  // The parameter hides the member, hence this->bytes. Empty input is skipped because memcpy must
  // not be given null pointers.
  if (!bytes.empty()) std::memcpy(this->bytes.data(), bytes.data(), bytes.size());
}

ShardServer::ShardServer(std::shared_ptr<libp2p::Host> host, ShardFetcher fetch,
                         ShardServerOptions opts)
    : host_(std::move(host)),
      fetch_(std::make_shared<const ShardFetcher>(std::move(fetch))),
      opts_(opts),
      // A slot holder never waits for a thread.
      workers_(opts.workers ? opts.workers
                            : std::make_shared<WorkerPool>(static_cast<size_t>(
                                  opts.maxConcurrent > 0 ? opts.maxConcurrent : 8))) {}

ShardServer::~ShardServer() { Close(); }

Result<std::shared_ptr<ShardServer>> NewShardServer(std::shared_ptr<libp2p::Host> host,
                                                    ShardFetcher fetch, ShardServerOptions opts) {
  if (!host) return fail("p2pnet: host is required");
  if (!fetch) return fail("p2pnet: shard fetcher is required");
  // The server must be owned by a shared_ptr, because serveStream and acquire call
  // shared_from_this.
  auto server = std::make_shared<ShardServer>(host, std::move(fetch), opts);
  // Weak: the host's handler table must not keep a server alive that nobody closes.
  std::weak_ptr<ShardServer> weak = server;
  host->setStreamHandler(std::string(kShardProtocol), [weak](std::shared_ptr<Stream> s) {
    return dispatch(weak, std::move(s));
  });
  return server;
}

// The order matters: removing the handler first stops new streams from being routed here, then
// running fetches are asked to stop, and only then does it wait. The destructor calls this again
// after an explicit Close; call_once keeps that second call from removing a handler set by another
// server since.
void ShardServer::Close() {
  std::call_once(closeOnce_, [&] { host_->removeStreamHandler(std::string(kShardProtocol)); });
  stop_.request_stop();
  streams_.closeAndWait();
}

Task<void> ShardServer::serveStream(std::shared_ptr<Stream> s) {
  // Keeps the server alive across the suspensions below, even if its owner lets go.
  auto self = shared_from_this();
  // A stream that was refused entry is not handled and needs no leave.
  if (!streams_.enter(s)) {
    s->reset();
    co_return;
  }
  co_await handle(s);
  co_await s->close();
  // Comes after close, so the stream stays registered until it has ended.
  streams_.leave(s);
}

Task<void> ShardServer::handle(std::shared_ptr<Stream> s) {
  // Fixed once, so reading, fetching and writing share one time budget instead of each getting a
  // new one.
  const libp2p::TimePoint deadline = libp2p::Clock::now() + opts_.timeout;
  s->setDeadline(deadline);
  auto msg = co_await libp2p::readFramed(*s, kMaxMessageSize);
  if (!msg) co_return;  // nothing is written for a request that cannot be read
  auto req = decodeShardRequest(*msg);
  if (!req || (req->Hash.empty() && req->Cid.empty())) {
    co_await writeStatus(*s, ShardStatus::kBadRequest);
    co_return;
  }
  // Taken only after the request has been read, so a client slow to send one holds no slot.
  Admission slot = acquire(s->remotePeer(), libp2p::limitAddress(s->remoteAddr()));
  if (!slot.admitted) {
    co_await writeStatus(*s, ShardStatus::kBusy);
    co_return;
  }
  // Covers each return below. It is declared before releaseReserved, so the bytes are given back
  // first and the slot last.
  ScopeExit releaseSlot{slot.release};

  // Not tied to the stream: a fetch ends by its own time-out, or when the server closes.
  const Context ctx = Context(stop_.get_token()).withTimeout(opts_.timeout);
  // The job owns copies of all it uses and does not capture this or the stream.
  std::function<Fetched()> job = [fetch = fetch_, ctx, request = *req] {
    return fetchAndCheck(*fetch, ctx, request);
  };
  Fetched got = co_await workers_->run(std::move(job));
  if (got.status != ShardStatus::kOK) {
    co_await writeStatus(*s, got.status);
    co_return;
  }
  const auto size = static_cast<int64_t>(got.shard.size());
  // The size is known only after the fetch, so this limit covers shards being written, not those
  // still being fetched.
  if (!reserveBytes(size)) {
    co_await writeStatus(*s, ShardStatus::kBusy);
    co_return;
  }
  ScopeExit releaseReserved{[this, size] { releaseBytes(size); }};
  const uint8_t ok = static_cast<uint8_t>(ShardStatus::kOK);
  // The status byte also goes through writeShard, so a peer that stalls right at the start is
  // caught by the progress time-out.
  if (!co_await writeShard(*s, BytesView(&ok, 1), deadline)) co_return;
  // onServed runs only when the last piece was written without error.
  if (co_await writeShard(*s, got.shard.view(), deadline) && opts_.onServed) opts_.onServed();
}

// Writes bytes in pieces and returns false at the first failed write. A shard of 600 KiB goes out
// as 256, 256 and 88 KiB, each with a new write deadline.
Task<bool> ShardServer::writeShard(Stream& s, BytesView bytes, libp2p::TimePoint deadline) {
  for (size_t off = 0; off < bytes.size();) {
    const size_t n = std::min(kWritePiece, bytes.size() - off);
    const auto now = libp2p::Clock::now();
    // Remembers which limit is in force, so that running into the overall deadline is not logged
    // as a stall. With 10 s left and a progress time-out of 30 s, the overall deadline applies.
    const bool progressBound =
        opts_.writeProgressTimeout.count() > 0 && now + opts_.writeProgressTimeout < deadline;
    s.setWriteDeadline(progressBound ? now + opts_.writeProgressTimeout : deadline);
    auto w = co_await s.write(bytes.subspan(off, n));
    if (!w) {
      if (progressBound && libp2p::isNetError(w.error(), libp2p::NetErrc::kTimedOut)) {
        stalledLog_.note(fmt::format(
            "p2pnet: shard fetch by peer {} from {} made no progress for {}; stream reset",
            s.remotePeer().toString(), libp2p::limitAddress(s.remoteAddr()),
            durationText(opts_.writeProgressTimeout)));
        // Only a stall resets the stream here; after other errors serveStream just closes it.
        s.reset();
      }
      co_return false;
    }
    off += n;
  }
  co_return true;
}

// Checks the three limits and counts the new holder under one lock, so two requests cannot both
// take the last slot. A limit of zero or less is off, and an empty address is neither checked nor
// counted.
Admission ShardServer::acquire(const libp2p::PeerId& peer, const std::string& address) {
  enum class Refusal { kNone, kAll, kPeer, kAddress } refusal = Refusal::kNone;
  {
    std::lock_guard lock(mu_);
    auto p = perPeer_.find(peer);
    auto a = address.empty() ? perAddress_.end() : perAddress_.find(address);
    // The total comes first, so a full server is reported as such even when the peer is also at
    // its own limit.
    if (opts_.maxConcurrent > 0 && inFlight_ >= opts_.maxConcurrent) {
      refusal = Refusal::kAll;
    } else if (opts_.maxPerPeer > 0 && p != perPeer_.end() && p->second >= opts_.maxPerPeer) {
      refusal = Refusal::kPeer;
    } else if (opts_.maxPerAddress > 0 && a != perAddress_.end() &&
               a->second >= opts_.maxPerAddress) {
      refusal = Refusal::kAddress;
    } else {
      ++inFlight_;
      ++perPeer_[peer];
      if (!address.empty()) ++perAddress_[address];
    }
  }
  // Text and logging are done after the lock is released, so they do not hold up other streams.
  const std::string who = address.empty() ? peer.toString() : peer.toString() + " from " + address;
  switch (refusal) {
    case Refusal::kAll:
      allBusyLog_.note(fmt::format("p2pnet: shard fetch slots full ({} in all); refused peer {}",
                                   opts_.maxConcurrent, who));
      // The release does nothing but can still be called, so callers need no special case.
      return {[] {}, false};
    case Refusal::kPeer:
      peerBusyLog_.note(fmt::format("p2pnet: shard fetch slots full for peer {} ({} per peer)", who,
                                    opts_.maxPerPeer));
      return {[] {}, false};
    case Refusal::kAddress:
      addressBusyLog_.note(fmt::format(
          "p2pnet: shard fetch slots full for address {} ({} per address); refused peer {}",
          address, opts_.maxPerAddress, peer.toString()));
      return {[] {}, false};
    case Refusal::kNone:
      break;
  }
  // Shared by all copies of the release function, so the slot is given back once however often
  // they are called.
  auto released = std::make_shared<bool>(false);
  auto self = shared_from_this();
  return {[self, peer, address, released] {
            std::lock_guard lock(self->mu_);
            if (*released) return;
            *released = true;
            --self->inFlight_;
            auto p = self->perPeer_.find(peer);
            // Entries are erased at zero, so the map does not grow with each peer ever seen and
            // peersHoldingSlots can return its size.
            if (p != self->perPeer_.end() && --p->second < 1) self->perPeer_.erase(p);
            if (address.empty()) return;
            auto a = self->perAddress_.find(address);
            if (a != self->perAddress_.end() && --a->second < 1) self->perAddress_.erase(a);
          },
          true};
}

bool ShardServer::reserveBytes(int64_t n) {
  if (n <= 0) return true;
  std::lock_guard lock(mu_);
  // Reaching the limit exactly is allowed: with maxBytes 100 and 60 in flight, 40 more fit and 41
  // do not.
  if (opts_.maxBytes > 0 && inFlightBytes_ + n > opts_.maxBytes) return false;
  inFlightBytes_ += n;
  return true;
}

void ShardServer::releaseBytes(int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  // Never drops below zero, which would let later reservations exceed the limit.
  inFlightBytes_ = std::max<int64_t>(0, inFlightBytes_ - n);
}

int ShardServer::inFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

int64_t ShardServer::inFlightBytes() const {
  std::lock_guard lock(mu_);
  return inFlightBytes_;
}

// Counts distinct peers; one that holds three slots counts once.
size_t ShardServer::peersHoldingSlots() const {
  std::lock_guard lock(mu_);
  return perPeer_.size();
}

}  // namespace korvel::p2pnet
