/*
 * Carries one stream's bytes between its callers and the session. Reads, writes, closes and
 * deadline changes move to the session's strand, where the session also delivers frames through
 * the on... handlers. A handler changes the flags, buffers or windows first and then notifies
 * readWake_ or writeWake_; the read and write loops recheck everything after each wake. Arriving
 * bytes lower recvWindow_, and reading them lets maybeSendWindowUpdate grant the peer more, within
 * the budget tracked in credit_.
 */
#include "libp2p/yamux/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/dispatch.hpp>

#include "libp2p/io/net_error.h"
#include "libp2p/io/strand_call.h"

namespace korvel::libp2p::yamux {

namespace {

// A default-constructed TimePoint means no deadline, so it never counts as passed.
bool passed(TimePoint deadline) { return deadline != TimePoint{} && Clock::now() >= deadline; }

}  // namespace

Stream::Stream(std::shared_ptr<Session> session, uint32_t id, bool inbound)
    : session_(std::move(session)),
      id_(id),
      inbound_(inbound),
      epochStart_(Clock::now()),
      readWake_(session_->strand()),
      writeWake_(session_->strand()) {}

Stream::~Stream() {
  if (credit_ > 0) session_->releaseCredit(credit_);
}

// Only ever lowers the reservation: with credit_ at 256 and keep at 100 it releases 156, and a
// second call with 100 does nothing. Lowering credit_ with each release is what stops the
// destructor from giving the same bytes back twice.
void Stream::shrinkCredit(uint64_t keep) {
  if (credit_ <= keep) return;
  session_->releaseCredit(credit_ - keep);
  credit_ = keep;
}

Task<Result<size_t>> Stream::readSome(std::span<uint8_t> out) {
  // self sits in this coroutine's frame, so the stream outlives the strand work even if the caller
  // drops its pointer. The memory behind out is not owned and must stay valid until the call
  // completes.
  auto self = shared_from_this();
  co_return co_await onStrand(session_->strand(), self->readOnStrand(out));
}

Task<Result<>> Stream::write(BytesView data) {
  auto self = shared_from_this();
  co_return co_await onStrand(session_->strand(), self->writeOnStrand(data));
}

Task<Result<>> Stream::closeWrite() {
  auto self = shared_from_this();
  co_return co_await onStrand(session_->strand(), self->closeWriteOnStrand());
}

Task<Result<>> Stream::close() {
  auto self = shared_from_this();
  co_return co_await onStrand(session_->strand(), self->closeOnStrand());
}

void Stream::reset() {
  // Returns nothing to wait for: the work runs at once when already on the strand and is queued
  // otherwise. The captured pointer keeps the stream alive until then.
  asio::dispatch(session_->strand(), [self = shared_from_this()] { self->resetOnStrand(); });
}

void Stream::setReadDeadline(TimePoint t) {
  asio::dispatch(session_->strand(), [self = shared_from_this(), t] {
    self->readDeadline_ = t;
    // A reader already waiting is using the old deadline; waking it makes its loop test the new
    // one and wait again with that.
    self->readWake_.notify();
  });
}

void Stream::setWriteDeadline(TimePoint t) {
  asio::dispatch(session_->strand(), [self = shared_from_this(), t] {
    self->writeDeadline_ = t;
    self->writeWake_.notify();
  });
}

Error Stream::closedError() const {
  const auto& reason = session_->closeReason_;
  // The code is kClosed in both cases; only when the session ended for some other reason is that
  // reason's text added.
  if (!reason || isNetError(*reason, NetErrc::kClosed)) return netError(NetErrc::kClosed);
  return netError(NetErrc::kClosed, fmt::format("{}: {}", kClosedText, reason->text()));
}

// Delivered bytes are looked at before any end state, so data that came ahead of a FIN or a
// session close is still read before the error shows. A reset clears the buffers, so there the
// error comes at once.
Task<Result<size_t>> Stream::readOnStrand(std::span<uint8_t> out) {
  for (;;) {
    if (direct_ > 0) {
      // The session read these straight into out while we waited.
      size_t done = std::exchange(direct_, 0);
      maybeSendWindowUpdate();
      co_return done;
    }
    if (buffered_ > 0) {
      size_t done = 0;
      while (done < out.size() && !recv_.empty()) {
        Chunk& front = recv_.front();
        // With 40 unread bytes in the front chunk and room for 50, the first pass copies 40 and
        // recycles the chunk, and the second takes 10 from the next one if there is one.
        size_t n = std::min(out.size() - done, front.size - recvOffset_);
        std::memcpy(out.data() + done, front.data.get() + recvOffset_, n);
        done += n;
        recvOffset_ += n;
        if (recvOffset_ == front.size) {
          session_->chunks_.give(std::move(front));
          recv_.pop_front();
          recvOffset_ = 0;
        }
      }
      buffered_ -= done;
      maybeSendWindowUpdate();
      co_return done;
    }
    if (out.empty()) co_return size_t{0};
    if (reset_) co_return fail(netError(NetErrc::kReset));
    if (remoteFin_) co_return fail(netError(NetErrc::kEof));
    if (readClosed_) co_return fail(netError(NetErrc::kClosed, "yamux: read after close"));
    if (sessionClosed_) co_return fail(closedError());
    if (passed(readDeadline_)) co_return fail(netError(NetErrc::kTimedOut));
    // One reader at a time: a second would replace directTarget_ and the first reader's bytes
    // would land in the wrong buffer.
    if (readWake_.waiting()) co_return fail(netError(NetErrc::kIo, "yamux: concurrent read"));
    // While we wait, the session may put the next frame's data straight into out (one copy
    // less). It does so only from bytes it holds, without waiting, so directFilling_ is never
    // seen here; the loop is a guard that out is not handed back while being written.
    directTarget_ = out;
    co_await readWake_.wait(readDeadline_);
    // The wake may have come without a direct fill, for example from setReadDeadline. The target
    // must be withdrawn before returning, or the session could later write into memory the caller
    // has already released.
    directTarget_ = {};
    while (directFilling_) co_await readWake_.wait({});
  }
}

std::span<uint8_t> Stream::beginDirectFill(size_t available) {
  // Bytes already buffered or placed directly come earlier in the stream, so a direct fill now
  // would let newer data overtake them.
  if (available == 0 || directTarget_.empty() || buffered_ > 0 || direct_ > 0) return {};
  auto target = directTarget_.first(std::min(available, directTarget_.size()));
  directTarget_ = {};
  directFilling_ = true;
  return target;
}

void Stream::endDirectFill(std::optional<size_t> filled) {
  directFilling_ = false;
  if (filled) {
    // These bytes do not pass through onData, so the window is charged here instead.
    const uint32_t n = static_cast<uint32_t>(*filled);
    recvWindow_ -= n;
    // The stream was closed for reading during the fill. No read will return these bytes, so their
    // credit goes straight back to a peer that can still send.
    if (readClosed_) {
      if (!remoteFin_ && !reset_) {
        recvWindow_ += n;
        session_->sendControl({FrameType::kWindowUpdate, 0, id_, n});
      }
    } else if (!reset_) {
      direct_ = *filled;
    }
  }
  readWake_.notify();
}

void Stream::maybeSendWindowUpdate() {
  // The peer gets no more window in these states, so only the unread bytes still need a
  // reservation.
  if (reset_ || remoteFin_ || sessionClosed_) {
    shrinkCredit(buffered_);
    return;
  }
  uint64_t held = uint64_t{recvWindow_} + buffered_;
  // Waits until at least half the target is missing, to avoid an update for every small read. With
  // a target of 256, a window of 100 and 40 buffered, 116 is missing and nothing is sent; at 128
  // it is. The first test keeps the subtraction from wrapping.
  if (held >= windowTarget_ || windowTarget_ - held < windowTarget_ / 2) return;
  // Grow the window when the peer used up the last one within a few round trips, or when the
  // reader has already taken everything: then the window, not the reader, limits the stream.
  auto now = Clock::now();
  auto rtt = session_->rtt();
  const uint32_t maxWindow = std::max(session_->config_.maxWindow, kInitialWindow);
  bool quick = rtt.count() > 0 && now - epochStart_ < 4 * rtt;
  if ((quick || buffered_ == 0) && windowTarget_ < maxWindow) {
    // Growth takes credit; without room the window stays as it is and the stream goes on.
    const auto grown =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{windowTarget_} * 2, maxWindow));
    if (session_->tryReserveCredit(grown - windowTarget_)) {
      credit_ += grown - windowTarget_;
      windowTarget_ = grown;
    }
  }
  epochStart_ = now;
  // Unread bytes count as held, so window plus buffer equals the target again afterwards. If the
  // target has just doubled from 256 to 512 and 100 is held, the peer is granted 412.
  uint32_t delta = static_cast<uint32_t>(windowTarget_ - held);
  recvWindow_ += delta;
  session_->sendControl({FrameType::kWindowUpdate, 0, id_, delta});
}

// Success means that all data was handed to the session, not that it was sent. On an error,
// earlier parts may already be queued, and the caller is not told how many.
Task<Result<>> Stream::writeOnStrand(BytesView data) {
  size_t off = 0;
  // At least 1, since a frame size of zero would make the loop spin without progress.
  const size_t maxFrame = std::max<uint32_t>(1, session_->config_.maxFrameData);
  while (off < data.size()) {
    if (reset_) co_return fail(netError(NetErrc::kReset));
    if (localFin_) co_return fail(netError(NetErrc::kClosed, "yamux: write after close"));
    if (sessionClosed_ || session_->closed_ || session_->closing_) co_return fail(closedError());
    if (passed(writeDeadline_)) co_return fail(netError(NetErrc::kTimedOut));
    // The queue limits are tested before a frame is added, so a queue can pass its limit by less
    // than one frame's data.
    if (sendWindow_ == 0 || queued_ >= session_->config_.maxQueuedPerStream ||
        session_->queuedData_ >= session_->config_.maxQueuedPerSession) {
      if (writeWake_.waiting()) co_return fail(netError(NetErrc::kIo, "yamux: concurrent write"));
      // When the shared queue is the limit, this stream may have no queued bytes of its own whose
      // writing would wake it, so the session is told that a writer waits.
      if (session_->queuedData_ >= session_->config_.maxQueuedPerSession) {
        session_->writersBlocked_ = true;
      }
      co_await writeWake_.wait(writeDeadline_);
      continue;
    }
    // With 1000 bytes left, a window of 600 and frames of at most 256, this sends 256, 256 and 88,
    // then waits for a window update.
    size_t n = std::min({data.size() - off, size_t{sendWindow_}, maxFrame});
    session_->sendData({FrameType::kData, 0, id_, 0}, data.subspan(off, n), id_);
    sendWindow_ -= static_cast<uint32_t>(n);
    queued_ += n;
    off += n;
  }
  co_return Result<>{};
}

Task<Result<>> Stream::closeWriteOnStrand() {
  if (reset_) co_return fail(netError(NetErrc::kReset));
  if (localFin_) co_return Result<>{};
  if (sessionClosed_ || session_->closed_) co_return fail(closedError());
  localFin_ = true;
  // The FIN must follow the data that write has queued, so it does not go through sendControl as
  // window updates and resets do.
  session_->sendInOrder({FrameType::kWindowUpdate, kFlagFin, id_, 0});
  if (fullyClosed()) session_->removeStream(id_);
  co_return Result<>{};
}

Task<Result<>> Stream::closeOnStrand() {
  // The result is kept, not returned at once: the read side has to be shut down even when closing
  // the write side fails.
  auto r = co_await closeWriteOnStrand();
  if (!readClosed_) {
    readClosed_ = true;
    size_t dropped = buffered_ + std::exchange(direct_, 0);
    recv_.clear();
    recvOffset_ = 0;
    buffered_ = 0;
    // Later data is dropped as it comes: nothing of this stream is held any more.
    shrinkCredit(0);
    // Give back the credit of what we dropped so a peer still writing is not stuck.
    if (dropped > 0 && !remoteFin_ && !reset_ && !sessionClosed_) {
      recvWindow_ += static_cast<uint32_t>(dropped);
      session_->sendControl({FrameType::kWindowUpdate, 0, id_, static_cast<uint32_t>(dropped)});
    }
    readWake_.notify();
  }
  // A stream that was reset is already finished, so closing it counts as success.
  if (!r && isNetError(r.error(), NetErrc::kReset)) co_return Result<>{};
  co_return r;
}

void Stream::resetOnStrand() {
  // Makes repeated resets harmless, and sends no reset once both directions have ended.
  if (reset_ || fullyClosed()) return;
  reset_ = true;
  if (!sessionClosed_) session_->sendControl({FrameType::kWindowUpdate, kFlagRst, id_, 0});
  recv_.clear();
  buffered_ = 0;
  direct_ = 0;
  shrinkCredit(0);
  readWake_.notify();
  writeWake_.notify();
  session_->removeStream(id_);
}

void Stream::onData(Chunk payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size);
  recvWindow_ -= n;
  if (reset_) return;
  if (readClosed_) {
    if (!remoteFin_) {
      recvWindow_ += n;
      session_->sendControl({FrameType::kWindowUpdate, 0, id_, n});
    }
    return;
  }
  buffered_ += n;
  // A small frame goes into the room left in the last buffer: otherwise a peer sending tiny
  // frames would make us hold a whole pooled buffer for each.
  if (payload.pooled && n < ChunkPool::kChunkSize / 2 && !recv_.empty() && recv_.back().pooled) {
    Chunk& tail = recv_.back();
    // With 100 bytes free in the tail and a frame of 150, 100 are appended and the other 50 stay
    // in payload as a new chunk. Appending to a partly read front chunk works because recvOffset_
    // counts from its start.
    const size_t k = std::min<size_t>(n, ChunkPool::kChunkSize - tail.size);
    std::memcpy(tail.data.get() + tail.size, payload.data.get(), k);
    tail.size += k;
    if (k == n) {
      session_->chunks_.give(std::move(payload));
      readWake_.notify();
      return;
    }
    // Source and destination can overlap, which memcpy does not allow.
    std::memmove(payload.data.get(), payload.data.get() + k, n - k);
    payload.size = n - k;
  }
  recv_.push_back(std::move(payload));
  readWake_.notify();
}

void Stream::onWindowUpdate(uint32_t delta) {
  // Summed in 64 bits and capped, because a wrapped 32-bit sum would turn a large window into a
  // small one.
  sendWindow_ =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{sendWindow_} + delta, UINT32_MAX));
  writeWake_.notify();
}

// Unread bytes stay in place; the reader gets kEof only after draining them.
void Stream::onFin() {
  remoteFin_ = true;
  shrinkCredit(buffered_);
  readWake_.notify();
  if (fullyClosed()) session_->removeStream(id_);
}

// Unlike a FIN, this throws unread bytes away and fails both directions. No reset is sent in
// reply.
void Stream::onReset() {
  reset_ = true;
  recv_.clear();
  buffered_ = 0;
  direct_ = 0;
  shrinkCredit(0);
  readWake_.notify();
  writeWake_.notify();
  session_->removeStream(id_);
}

void Stream::onSessionClosed() {
  sessionClosed_ = true;
  shrinkCredit(buffered_);
  readWake_.notify();
  writeWake_.notify();
}

void Stream::onQueuedWritten(size_t n) {
  // The cap keeps the unsigned count from wrapping below zero.
  queued_ -= std::min(queued_, n);
  writeWake_.notify();
}

}  // namespace korvel::libp2p::yamux
