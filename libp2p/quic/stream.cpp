#include "libp2p/quic/stream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/dispatch.hpp>

#include "libp2p/io/net_error.h"
#include "libp2p/io/strand_call.h"
#include "libp2p/quic/conn.h"
#include "libp2p/quic/endpoint.h"

namespace korvel::libp2p::quic {

namespace {

bool passed(TimePoint deadline) { return deadline != TimePoint{} && Clock::now() >= deadline; }

}  // namespace

QuicStream::QuicStream(std::shared_ptr<QuicConn> conn, int64_t id)
    : conn_(std::move(conn)),
      id_(id),
      recv_(conn_->ep_->blockPool()),
      rxWindow_(conn_->config_.initialStreamWindow),
      unacked_(conn_->ep_->blockPool()),
      readWake_(conn_->strand()),
      writeWake_(conn_->strand()) {}

Executor QuicStream::executor() const { return conn_->strand(); }

Task<Result<size_t>> QuicStream::readSome(std::span<uint8_t> out) {
  auto self = shared_from_this();
  co_return co_await onStrand(conn_->strand(), self->readOnStrand(out));
}

Task<Result<>> QuicStream::write(BytesView data) {
  auto self = shared_from_this();
  co_return co_await onStrand(conn_->strand(), self->writeOnStrand(data));
}

Task<Result<>> QuicStream::closeWrite() {
  auto self = shared_from_this();
  co_return co_await onStrand(conn_->strand(), self->closeWriteOnStrand());
}

Task<Result<>> QuicStream::closeWriteOnStrand() {
  if (reset_ || peerReset_) co_return fail(netError(NetErrc::kReset));
  finishWriting();
  co_return Result<>{};
}

void QuicStream::finishWriting() {
  if (!localFin_ && !writeShut_ && !closed_) {
    localFin_ = true;
    conn_->queueSend(this);
  }
}

Task<Result<>> QuicStream::close() {
  auto self = shared_from_this();
  co_return co_await onStrand(conn_->strand(), self->closeOnStrand());
}

Task<Result<>> QuicStream::closeOnStrand() {
  if (reset_) co_return fail(netError(NetErrc::kReset));
  finishWriting();
  closeReadOnStrand();
  co_return Result<>{};
}

// Local only: what is buffered or still comes is dropped and its credit handed back. No
// STOP_SENDING: ngtcp2 answers it on a peer's stream by resetting our side too, which would
// cut off what we still have to send.
void QuicStream::closeReadOnStrand() {
  if (readShut_) return;
  readShut_ = true;
  // What was received but will not be read goes back to the connection's window.
  const size_t unread = recv_.size();
  recv_.clear();
  if (!closed_ && !conn_->isClosed()) {
    if (unread > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_->conn_, id_, unread);
      ngtcp2_conn_extend_max_offset(conn_->conn_, unread);
    }
    conn_->scheduleFlush();
  }
  readWake_.notify();
}

void QuicStream::reset() {
  asio::dispatch(conn_->strand(), [self = shared_from_this()] { self->resetOnStrand(); });
}

void QuicStream::resetOnStrand() {
  if (reset_) return;
  const bool wasClosed = closed_;
  reset_ = true;
  writeShut_ = true;
  closeReadOnStrand();
  if (!wasClosed && !conn_->isClosed()) {
    ngtcp2_conn_shutdown_stream(conn_->conn_, id_, 0);
    conn_->scheduleFlush();
  }
  readWake_.notify();
  writeWake_.notify();
}

void QuicStream::setReadDeadline(TimePoint t) {
  asio::dispatch(conn_->strand(), [self = shared_from_this(), t] {
    self->readDeadline_ = t;
    self->readWake_.notify();
  });
}

void QuicStream::setWriteDeadline(TimePoint t) {
  asio::dispatch(conn_->strand(), [self = shared_from_this(), t] {
    self->writeDeadline_ = t;
    self->writeWake_.notify();
  });
}

Task<Result<size_t>> QuicStream::readOnStrand(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  for (;;) {
    if (reset_ || peerReset_) co_return fail(netError(NetErrc::kReset));
    if (!recv_.empty()) {
      const size_t n = recv_.read(out);
      conn_->extendReceive(id_, n);
      co_return n;
    }
    if (remoteFin_ || readShut_) co_return fail(netError(NetErrc::kEof));
    if (conn_->isClosed()) co_return fail(netError(NetErrc::kClosed));
    if (passed(readDeadline_)) co_return fail(netError(NetErrc::kTimedOut));
    co_await readWake_.wait(readDeadline_);
  }
}

Task<Result<>> QuicStream::writeOnStrand(BytesView data) {
  size_t done = 0;
  while (done < data.size()) {
    if (reset_ || writeShut_) co_return fail(netError(NetErrc::kReset));
    if (localFin_) co_return fail("write on a closed stream");
    if (closed_ || conn_->isClosed()) co_return fail(netError(NetErrc::kClosed));
    if (passed(writeDeadline_)) co_return fail(netError(NetErrc::kTimedOut));
    const uint64_t held = end_ - acked_;
    size_t room = held >= conn_->config_.streamSendBuffer
                      ? 0
                      : conn_->config_.streamSendBuffer - static_cast<size_t>(held);
    // Bytes the peer has given no credit for wait in the writer, not in our memory: a peer that
    // reads nothing holds at most its window and a little more of ours per stream.
    const uint64_t credit =
        conn_->conn_ != nullptr ? ngtcp2_conn_get_max_stream_data_left(conn_->conn_, id_) : 0;
    const uint64_t allowed = credit + kUnsentBeyondCredit;
    const uint64_t unsent = end_ - sent_;
    room = std::min<uint64_t>(room, unsent >= allowed ? 0 : allowed - unsent);
    if (room == 0) {
      co_await writeWake_.wait(writeDeadline_);
      continue;
    }
    const size_t take = std::min(room, data.size() - done);
    // Queued bytes keep their place, so what ngtcp2 was handed stays valid until acknowledged.
    unacked_.append(data.subspan(done, take));
    end_ += take;
    done += take;
    conn_->queueSend(this);
  }
  co_return Result<>{};
}

size_t QuicStream::unsentVecs(ngtcp2_vec* vecs, size_t max, size_t maxBytes, bool& fin) const {
  // unacked_ holds [acked_, end_); sent_ lies inside it.
  size_t n = unacked_.vecs(static_cast<size_t>(sent_ - acked_), vecs, max);
  uint64_t covered = 0;
  for (size_t i = 0; i < n; ++i) {
    if (covered + vecs[i].len >= maxBytes) {
      vecs[i].len = maxBytes - covered;
      n = i + 1;
    }
    covered += vecs[i].len;
  }
  // FIN rides along only when every remaining byte is in the vectors.
  fin = localFin_ && !finSent_ && sent_ + covered == end_;
  return n;
}

void QuicStream::onSent(size_t n, bool finRequested) {
  sent_ += n;
  if (finRequested && sent_ == end_) finSent_ = true;
}

void QuicStream::onCreditExtended() {
  blocked_ = false;
  writeWake_.notify();
}

void QuicStream::onAcked(uint64_t end) {
  if (end <= acked_) return;
  const uint64_t to = std::min(end, end_);
  unacked_.drop(static_cast<size_t>(to - acked_));
  acked_ = to;
  writeWake_.notify();
}

void QuicStream::onData(const uint8_t* data, size_t n, bool fin) {
  if (readShut_) {
    conn_->extendReceive(id_, n);
  } else if (n > 0) {
    recv_.append({data, n});
  }
  if (fin) remoteFin_ = true;
  readWake_.notify();
}

void QuicStream::onPeerReset() {
  peerReset_ = true;
  const size_t unread = recv_.size();
  recv_.clear();
  if (unread > 0) ngtcp2_conn_extend_max_offset(conn_->conn_, unread);
  readWake_.notify();
  writeWake_.notify();
}

void QuicStream::onStopSending() {
  writeShut_ = true;
  writeWake_.notify();
}

void QuicStream::onClosed() {
  closed_ = true;
  // Data acknowledged in full and both sides finished: nothing is held any more.
  unacked_.clear();
  readWake_.notify();
  writeWake_.notify();
}

void QuicStream::onConnClosed() {
  closed_ = true;
  queued_ = false;
  readWake_.notify();
  writeWake_.notify();
}

}  // namespace korvel::libp2p::quic
