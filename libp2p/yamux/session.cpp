/*
 * Runs a yamux session as three coroutines on one strand, which is why the shared state needs no
 * locks. The read loop takes one frame at a time and acts on it or hands it to its stream; answers
 * go into the control queue. The write loop empties that queue ahead of the data queue, in
 * batches, while a watchdog timer bounds each write. The keep-alive loop pings the peer and lets
 * go of idle buffers. A session ends through shutdown, which fails the streams, wakes whatever
 * waits and lets the loops run out. Public calls first hop onto the strand.
 */
#include "libp2p/yamux/session.h"

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "libp2p/io/net_error.h"
#include "libp2p/io/strand_call.h"
#include "libp2p/yamux/stream.h"

namespace korvel::libp2p::yamux {

namespace {

// A batch takes frames until it reaches this size, so it may pass it by one frame. Four full data
// frames of 65,519 bytes make 262,076, just under the 262,144 here, so a fifth still joins:
// 327,595 bytes.
constexpr size_t kWriteBatch = 256 * 1024;
// Written frame buffers kept for reuse: enough for one stream's queue (maxQueuedPerStream).
constexpr size_t kMaxSpareFrames = 20;
// Smaller buffers, such as those of 12-byte control frames, are not kept, or they would fill the
// few spare places that data frames profit from.
constexpr size_t kMinSpareFrame = 16 * 1024;
// Control frames (ping answers, stream refusals) waiting to be sent before the read loop stops
// reading: a peer that sends pings but never reads our answers gains nothing but a stall.
constexpr size_t kMaxControlBacklog = 1024;

// The kProtocol code is what makes readLoop send a GoAway before the connection closes.
Error protocolError(std::string text) { return netError(NetErrc::kProtocol, std::move(text)); }

}  // namespace

std::shared_ptr<Session> Session::create(std::shared_ptr<ByteStream> conn, Strand strand,
                                         bool isClient, Config config,
                                         std::shared_ptr<Budget> sharedCredit) {
  return std::shared_ptr<Session>(
      new Session(std::move(conn), std::move(strand), isClient, config, std::move(sharedCredit)));
}

// Members are initialised in the order the class declares them: conn is copied into conn_ before
// it is moved into reader_, and strand_ is set before the waiters and timers built on it. Keep
// that order when adding members.
Session::Session(std::shared_ptr<ByteStream> conn, Strand strand, bool isClient, Config config,
                 std::shared_ptr<Budget> sharedCredit)
    : conn_(conn),
      strand_(std::move(strand)),
      client_(isClient),
      config_(config),
      reader_(std::move(conn), 4096),
      credit_(config.maxReceiveCredit),
      sharedCredit_(std::move(sharedCredit)),
      nextId_(isClient ? 1 : 2),
      controlRoom_(strand_),
      writerWake_(strand_),
      writerDoneWake_(strand_),
      writeWatchdog_(strand_),
      keepAliveTimer_(strand_) {}

Session::~Session() = default;

// Each loop holds a shared_ptr to the session while it runs, so the session is destroyed only
// after the three have returned.
void Session::start() {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self] {
    asio::co_spawn(self->strand_, self->readLoop(), asio::detached);
    asio::co_spawn(self->strand_, self->writeLoop(), asio::detached);
    asio::co_spawn(self->strand_, self->keepAliveLoop(), asio::detached);
  });
}

// handleFrame must consume a frame's whole payload before the next header is read, or the loop
// would take data for a header. closed_ is tested again after each wait, because shutdown may have
// run meanwhile.
Task<void> Session::readLoop() {
  auto self = shared_from_this();
  std::array<uint8_t, kHeaderSize> hb{};
  while (!closed_) {
    while (control_.size() >= kMaxControlBacklog && !closed_) co_await controlRoom_.wait({});
    if (closed_) break;
    auto r = co_await reader_.readExact(hb);
    if (closed_) break;
    if (!r) {
      // An end of input is reported as kClosed; other read errors are passed on unchanged.
      shutdown(isNetError(r.error(), NetErrc::kEof) ? netError(NetErrc::kClosed) : r.error(), false,
               0);
      break;
    }
    auto h = decodeHeader(hb);
    if (!h) {
      shutdown(protocolError(h.error().text()), true, kGoAwayProtocolError);
      break;
    }
    auto handled = co_await handleFrame(*h);
    if (closed_) break;
    if (!handled) {
      // A peer that broke the protocol is told so; after a failed read there is nobody left to
      // tell.
      bool protocol = isNetError(handled.error(), NetErrc::kProtocol);
      shutdown(handled.error(), protocol, kGoAwayProtocolError);
      break;
    }
  }
}

Task<Result<>> Session::handleFrame(const FrameHeader& h) {
  switch (h.type) {
    case FrameType::kPing:
      if (h.flags & kFlagSyn) {
        // The length field carries the ping's value and goes back unchanged, since the sender
        // finds its ping by it.
        sendControl({FrameType::kPing, kFlagAck, 0, h.length});
      } else if (h.flags & kFlagAck) {
        if (auto it = pings_.find(h.length); it != pings_.end()) {
          // Set before the cancel: pingOnStrand wakes when the timer ends and tells an answer from
          // a time-out by this flag.
          it->second->answered = true;
          it->second->timer.cancel();
        }
      }
      co_return Result<>{};
    case FrameType::kGoAway:
      // Keeps us from opening further streams; those already open go on.
      goAwayReceived_ = true;
      co_return Result<>{};
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      co_return co_await handleStreamFrame(h);
  }
  co_return Result<>{};
}

Task<Result<>> Session::handleStreamFrame(const FrameHeader& h) {
  const uint32_t id = h.streamId;
  if (id == 0) co_return fail(protocolError("yamux: stream frame on the session id"));
  std::shared_ptr<Stream> st;
  bool opened = false;
  auto it = streams_.find(id);
  // A SYN may come on a data frame as well as on a window update, so the opening is settled first
  // and the rest of the frame is then handled like any other.
  if (h.flags & kFlagSyn) {
    if (it != streams_.end()) co_return fail(protocolError("yamux: duplicate stream id"));
    bool peerParity = client_ ? (id % 2 == 0) : (id % 2 == 1);
    if (!peerParity) co_return fail(protocolError("yamux: stream id of the wrong parity"));
    bool admitted = !goAwaySent_ && !closing_;
    if (admitted &&
        (streams_.size() >= config_.maxStreams || inboundStreams_ >= config_.maxInboundStreams)) {
      admitted = false;
      if (sharedCredit_) {
        sharedCredit_->noteConnectionLimit(fmt::format(
            "yamux: a connection from {} is at its stream limit ({} open, {} opened by the "
            "peer); reset a new stream",
            remoteForLog(), streams_.size(), inboundStreams_));
      }
    }
    // Credit is taken last, so that a stream refused on a count holds none.
    if (admitted) admitted = admitInboundCredit();
    if (!admitted) {
      // st stays null, so data carried by the refused frame is read and dropped below.
      sendControl({FrameType::kWindowUpdate, kFlagRst, id, 0});
    } else {
      st = std::make_shared<Stream>(shared_from_this(), id, true);
      streams_.emplace(id, st);
      ++inboundStreams_;
      // An atomic copy of the map's size, since streamCount() may be called off the strand.
      streamCount_ = streams_.size();
      sendControl({FrameType::kWindowUpdate, kFlagAck, id, 0});
      opened = true;
    }
  } else if (it != streams_.end()) {
    st = it->second;
  }

  if (h.type == FrameType::kData && h.length > 0) {
    // Judged on the declared length, before any payload is read or a buffer taken for it.
    if (st && h.length > st->recvWindow_) {
      co_return fail(protocolError("yamux: data beyond the receive window"));
    }
    if (st) {
      // Bytes still to be read after the direct fill. If 300 bytes of a 1000-byte frame are
      // readable already, at most 300 go straight to the reader and the other 700 or more pass
      // through a chunk.
      size_t rest = h.length;
      // Straight into a waiting reader's buffer, but only when the secure channel already
      // holds the bytes: the fill then ends before the reader can run again, so its deadline
      // still works as before.
      if (auto target = st->beginDirectFill(std::min<size_t>(h.length, reader_.readable()));
          !target.empty()) {
        auto r = co_await reader_.readExact(target);
        // Also called when the read failed, with nullopt, so that a fill once begun is ended
        // either way.
        st->endDirectFill(r ? std::optional(target.size()) : std::nullopt);
        if (!r) co_return fail(r.error());
        rest -= target.size();
      }
      if (rest > 0) {
        Chunk payload = chunks_.take(rest);
        auto r = co_await reader_.readExact(std::span(payload.data.get(), payload.size));
        if (!r) co_return fail(r.error());
        st->onData(std::move(payload));
      }
    } else {
      // A stream we no longer track (closed or refused): read past its data.
      Bytes scratch(std::min<size_t>(h.length, 64 * 1024));
      // Read in pieces, so that the declared length does not set the memory used: 150,000 bytes go
      // as 65,536, 65,536 and 18,928.
      size_t left = h.length;
      while (left > 0) {
        size_t n = std::min(left, scratch.size());
        auto r = co_await reader_.readExact(std::span(scratch.data(), n));
        if (!r) co_return fail(r.error());
        left -= n;
      }
    }
  } else if (h.type == FrameType::kWindowUpdate && st && h.length > 0) {
    st->onWindowUpdate(h.length);
  }
  if (st) {
    // Flags come after the payload, so a FIN ends the stream behind the data of its own frame. RST
    // wins when both are set.
    if (h.flags & kFlagRst) {
      st->onReset();
    } else if (h.flags & kFlagFin) {
      st->onFin();
    }
  }
  // Called last, so the handler gets a stream that already has whatever its first frame brought.
  // The reads above may have waited, hence the test of closed_.
  if (opened && onInbound_ && !closed_) onInbound_(st);
  co_return Result<>{};
}

Task<void> Session::writeLoop() {
  auto self = shared_from_this();
  std::vector<Outgoing> batch;
  std::vector<BytesView> parts;
  std::vector<std::pair<std::weak_ptr<Stream>, size_t>> written;
  for (;;) {
    if (control_.empty() && data_.empty()) {
      // Reached only with both queues empty, which is what makes closing_ flush first. After
      // shutdown has emptied the queues, closed_ alone ends the loop.
      if (closing_ || closed_) break;
      co_await writerWake_.wait({});
      continue;
    }
    batch.clear();
    parts.clear();
    written.clear();
    size_t bytes = 0;
    size_t dataBytes = 0;
    while (!control_.empty() && bytes < kWriteBatch) {
      bytes += control_.front().bytes.size();
      batch.push_back(std::move(control_.front()));
      control_.pop_front();
    }
    // Data gets the room that control frames left in the batch; when they fill it, data waits for
    // the next one.
    while (!data_.empty() && bytes < kWriteBatch) {
      Outgoing& o = data_.front();
      bytes += o.bytes.size();
      dataBytes += o.dataBytes;
      if (o.dataBytes > 0) {
        auto sit = streams_.find(o.streamId);
        // Held weakly, so that a write under way does not keep a finished stream alive.
        if (sit != streams_.end()) written.emplace_back(sit->second, o.dataBytes);
      }
      batch.push_back(std::move(o));
      data_.pop_front();
    }
    // The views point into batch, which must stay untouched until the write has ended.
    for (const auto& o : batch) parts.emplace_back(o.bytes);
    // The read loop may be waiting for the backlog to shrink.
    if (control_.size() < kMaxControlBacklog) controlRoom_.notify();
    writeStarted_ = Clock::now();
    if (!watchdogArmed_) armWriteWatchdog(writeStarted_ + config_.writeTimeout);
    auto r = co_await conn_->writeMany(parts);
    writeStarted_ = TimePoint{};
    if (!r) {
      shutdown(r.error(), false, 0);
      break;
    }
    for (auto& o : batch) {
      if (o.bytes.capacity() >= kMinSpareFrame && spareFrames_.size() < kMaxSpareFrames) {
        spareFrames_.push_back(std::move(o.bytes));
      }
    }
    for (auto& [weak, n] : written) {
      if (auto st = weak.lock()) st->onQueuedWritten(n);
    }
    // shutdown may have set queuedData_ to zero during the write; a plain subtraction would then
    // wrap around.
    queuedData_ -= std::min(queuedData_, dataBytes);
    // The flag does not say which stream waits, so all of them are woken.
    if (writersBlocked_ && queuedData_ < config_.maxQueuedPerSession) {
      writersBlocked_ = false;
      for (auto& [id, st] : streams_) st->writeWake_.notify();
    }
  }
  writeWatchdog_.cancel();
  watchdogArmed_ = false;
  // closeOnStrand waits for this, so it has to be set however the loop ended.
  writerDone_ = true;
  writerDoneWake_.notify();
  if (closing_) {
    co_await conn_->close();
  } else {
    conn_->abort();
  }
}

// The watchdog stays armed across writes and is moved on when it finds a later write under way:
// arming and cancelling a timer for every batch costs a reactor lock and a timerfd update each.
void Session::armWriteWatchdog(TimePoint due) {
  watchdogArmed_ = true;
  writeWatchdog_.expires_at(due);
  // A weak pointer, so that a pending timer does not keep the session alive.
  writeWatchdog_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    s->watchdogArmed_ = false;
    if (s->writeStarted_ == TimePoint{}) return;  // idle: the next write arms it again
    // Measured from the write now under way. With a time-out of 10 s, a timer armed at 0 s that
    // finds a write begun at 7 s is set again for 17 s.
    const TimePoint due = s->writeStarted_ + s->config_.writeTimeout;
    if (Clock::now() < due) {
      s->armWriteWatchdog(due);
      return;
    }
    s->shutdown(
        netError(NetErrc::kTimedOut, "yamux: connection write timed out (deadline exceeded)"),
        false, 0);
    // Not redundant: when the session is already closed and flushing its GoAway, shutdown returns
    // at once, and this is what ends the stalled write.
    s->conn_->abort();
  });
}

Task<void> Session::keepAliveLoop() {
  auto self = shared_from_this();
  // The first ping measures the round trip that window growth is judged by.
  auto first = co_await pingOnStrand();
  // This ping is sent, and its time-out ends the session, even with keepAlive off. Other failures
  // mean that the session has ended already.
  if (!first && isNetError(first.error(), NetErrc::kTimedOut) && !closed_) {
    shutdown(netError(NetErrc::kTimedOut, "yamux: keep-alive timed out (deadline exceeded)"), false,
             0);
    co_return;
  }
  if (!config_.keepAlive) co_return;
  while (!closed_) {
    keepAliveTimer_.expires_after(config_.keepAliveInterval);
    co_await keepAliveTimer_.async_wait(kNoThrow);
    // shutdown cancels the timer, so the wait may have ended early.
    if (closed_) break;
    trimIdleBuffers();
    auto r = co_await pingOnStrand();
    if (!r && isNetError(r.error(), NetErrc::kTimedOut) && !closed_) {
      shutdown(netError(NetErrc::kTimedOut, "yamux: keep-alive timed out (deadline exceeded)"),
               false, 0);
      break;
    }
  }
}

Task<Result<std::shared_ptr<Stream>>> Session::openStream() {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, self->openStreamOnStrand());
}

Task<Result<std::shared_ptr<Stream>>> Session::openStreamOnStrand() {
  if (closed_ || closing_) co_return fail(netError(NetErrc::kClosed));
  if (goAwayReceived_) co_return fail(netError(NetErrc::kRefused, "yamux: peer is going away"));
  if (streams_.size() >= config_.maxStreams) {
    co_return fail(netError(NetErrc::kRefused, "yamux: too many streams"));
  }
  // Keeps the += 2 below from wrapping to ids already used. The client's last id is 4294967293;
  // nextId_ is then 4294967295 and further opens are refused.
  if (nextId_ > UINT32_MAX - 2)
    co_return fail(netError(NetErrc::kRefused, "yamux: stream ids used up"));
  uint32_t id = nextId_;
  nextId_ += 2;
  // Our own streams count toward the credit but are never refused on it.
  forceCredit(kInitialWindow);
  auto st = std::make_shared<Stream>(shared_from_this(), id, false);
  streams_.emplace(id, st);
  streamCount_ = streams_.size();
  // The stream is returned without waiting for the peer's ACK; a refusal shows later as a reset.
  // As a control frame the SYN goes out ahead of any data written to the stream.
  sendControl({FrameType::kWindowUpdate, kFlagSyn, id, 0});
  co_return st;
}

Task<Result<Clock::duration>> Session::ping() {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, self->pingOnStrand());
}

Task<Result<Clock::duration>> Session::pingOnStrand() {
  if (closed_) co_return fail(netError(NetErrc::kClosed));
  uint32_t id = nextPingId_++;
  auto p = std::make_shared<PendingPing>(strand_);
  pings_.emplace(id, p);
  // Taken before the ping is queued, so the round trip includes the time it waits behind a write.
  auto start = Clock::now();
  sendControl({FrameType::kPing, kFlagSyn, 0, id});
  p->timer.expires_after(config_.writeTimeout);
  // Ends on expiry, on an answer or on shutdown, the last two by cancelling the timer; the tests
  // below tell which it was.
  co_await p->timer.async_wait(kNoThrow);
  pings_.erase(id);
  if (p->answered) {
    auto rtt = Clock::now() - start;
    // Zero stands for unknown, so the first result is raised to at least 1 ns and later pings
    // leave it alone.
    if (rttNanos_.load() == 0) rttNanos_ = std::max<int64_t>(1, rtt.count());
    co_return rtt;
  }
  if (closed_) co_return fail(netError(NetErrc::kClosed));
  co_return fail(netError(NetErrc::kTimedOut));
}

Task<void> Session::close() {
  auto self = shared_from_this();
  co_await onStrand(strand_, self->closeOnStrand());
}

Task<void> Session::closeOnStrand() {
  if (closed_) co_return;
  // A second close() skips this and waits for the same flush.
  if (!closing_) {
    goAwaySent_ = true;
    // Goes through the data queue: as a control frame it would overtake data still waiting to be
    // sent.
    sendInOrder({FrameType::kGoAway, 0, 0, kGoAwayNormal});
    closing_ = true;
    writerWake_.notify();
  }
  while (!writerDone_) co_await writerDoneWake_.wait({});
  // Does nothing if a failed write has shut the session down already; otherwise it ends the
  // remaining streams and reports the close.
  shutdown(netError(NetErrc::kClosed), false, 0);
}

void Session::abort() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->shutdown(netError(NetErrc::kClosed), false, 0);
  });
}

void Session::sendControl(const FrameHeader& h) {
  if (closed_) return;
  Outgoing o;
  appendHeader(o.bytes, h);
  control_.push_back(std::move(o));
  writerWake_.notify();
}

// The frame's dataBytes stays 0, so writeLoop subtracts nothing from queuedData_ for it.
void Session::sendInOrder(const FrameHeader& h) {
  if (closed_) return;
  Outgoing o;
  appendHeader(o.bytes, h);
  data_.push_back(std::move(o));
  writerWake_.notify();
}

Bytes Session::takeFrameBuffer() {
  if (spareFrames_.empty()) return {};
  spareFramesUsed_ = true;
  Bytes b = std::move(spareFrames_.back());
  spareFrames_.pop_back();
  // Drops the contents but keeps the capacity, which is the point of reusing the buffer.
  b.clear();
  return b;
}

void Session::trimIdleBuffers() {
  chunks_.trimIfIdle();
  if (!spareFramesUsed_) spareFrames_.clear();
  spareFramesUsed_ = false;
}

// Copies the payload, so the caller's buffer is free on return. h.length is overwritten with the
// payload's size, and queuedData_ grows by that size without the header, the same amount writeLoop
// takes off later. No queue limit is checked here.
void Session::sendData(FrameHeader h, BytesView payload, uint32_t streamId) {
  Outgoing o;
  o.bytes = takeFrameBuffer();
  o.bytes.reserve(kHeaderSize + payload.size());
  h.length = static_cast<uint32_t>(payload.size());
  appendHeader(o.bytes, h);
  append(o.bytes, payload);
  o.streamId = streamId;
  o.dataBytes = payload.size();
  queuedData_ += payload.size();
  data_.push_back(std::move(o));
  writerWake_.notify();
}

void Session::removeStream(uint32_t id) {
  // Counts down only when the id was still in the map, so a repeated call, or one after shutdown
  // has emptied it, cannot take inboundStreams_ below zero.
  if (streams_.erase(id) > 0 && isPeerStream(id)) --inboundStreams_;
  streamCount_ = streams_.size();
}

bool Session::tryReserveCredit(uint64_t n) {
  if (!credit_.tryReserve(n)) return false;
  if (sharedCredit_ && !sharedCredit_->tryReserve(n)) {
    // All or nothing: the session's part goes back when the shared budget refuses.
    credit_.release(n);
    return false;
  }
  return true;
}

bool Session::admitInboundCredit() {
  // The default credit of 32 MiB holds 128 initial windows of 256 KiB, as many as
  // maxInboundStreams allows; grown windows or our own streams make it run out sooner.
  if (!credit_.tryReserve(kInitialWindow)) {
    if (sharedCredit_) {
      sharedCredit_->noteConnectionLimit(
          fmt::format("yamux: a connection from {} holds its whole receive credit ({} bytes); "
                      "reset a new stream",
                      remoteForLog(), credit_.limit()));
    }
    return false;
  }
  if (!sharedCredit_) return true;
  const Budget* refuser = sharedCredit_->tryReserveOrRefuser(kInitialWindow);
  if (!refuser) return true;
  credit_.release(kInitialWindow);
  // The refusal is noted on the budget that refused, so the full share of one address and a full
  // host are logged as separate bursts.
  if (refuser->isShare()) {
    refuser->noteFull(fmt::format(
        "yamux: receive credit of address {} full ({} bytes per address); reset a new stream",
        refuser->address(), refuser->limit()));
  } else {
    refuser->noteFull(
        fmt::format("yamux: receive credit of the host full ({} bytes); reset a new stream from {}",
                    refuser->limit(), remoteForLog()));
  }
  return false;
}

std::string Session::remoteForLog() const {
  if (sharedCredit_ && sharedCredit_->isShare()) return sharedCredit_->address();
  return "a peer";
}

void Session::forceCredit(uint64_t n) {
  credit_.reserve(n);
  if (sharedCredit_) sharedCredit_->reserve(n);
}

// n must have been taken before through one of the methods above, which charge both budgets alike.
void Session::releaseCredit(uint64_t n) {
  credit_.release(n);
  if (sharedCredit_) sharedCredit_->release(n);
}

// The first call decides the reason and does the work; later ones return at once. Must run on the
// strand.
void Session::shutdown(Error reason, bool sendGoAway, uint32_t code) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = reason;
  // Moved out first, so that a removeStream call made while the streams are being told cannot
  // change the map under the loop.
  auto streams = std::move(streams_);
  streams_.clear();
  inboundStreams_ = 0;
  streamCount_ = 0;
  for (auto& [id, st] : streams) st->onSessionClosed();
  // Cancelling only schedules the waiting coroutines; each erases its own entry later, not during
  // this loop.
  for (auto& [id, p] : pings_) p->timer.cancel();
  keepAliveTimer_.cancel();
  control_.clear();
  data_.clear();
  queuedData_ = 0;
  controlRoom_.notify();
  chunks_.clear();
  spareFrames_.clear();
  if (sendGoAway && !goAwaySent_) {
    // Best effort: tell the peer why, then close once the writer has flushed it.
    goAwaySent_ = true;
    // Queued by hand because sendControl drops frames once closed_ is set.
    Outgoing o;
    appendHeader(o.bytes, {FrameType::kGoAway, 0, 0, code});
    control_.push_back(std::move(o));
    closing_ = true;
  } else {
    writeWatchdog_.cancel();
    watchdogArmed_ = false;
    conn_->abort();
  }
  // Wakes the writer either to flush the GoAway or to find the queues empty and finish.
  writerWake_.notify();
  if (onClose_) {
    // Posted, so that the handler does not run in the middle of a caller that is still using the
    // session. Clearing onClose_ afterwards lets go of whatever the handler holds.
    asio::post(strand_, [h = std::move(onClose_), reason = std::move(reason)] { h(reason); });
    onClose_ = nullptr;
  }
}

}  // namespace korvel::libp2p::yamux
