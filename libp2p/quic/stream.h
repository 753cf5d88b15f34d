#pragma once
// One bidirectional QUIC stream as a libp2p stream: FIN is the half-close, RESET_STREAM with
// STOP_SENDING the reset. State lives on the connection's strand.

#include <deque>
#include <memory>

#include <ngtcp2/ngtcp2.h>

#include "libp2p/io/byte_stream.h"
#include "libp2p/io/waiter.h"
#include "libp2p/quic/block_queue.h"

namespace korvel::libp2p::quic {

class QuicConn;

// Unsent bytes a stream may queue beyond what the peer's credit lets it send.
inline constexpr uint64_t kUnsentBeyondCredit = 64 * 1024;

class QuicStream : public MuxedStream, public std::enable_shared_from_this<QuicStream> {
 public:
  QuicStream(std::shared_ptr<QuicConn> conn, int64_t id);

  Task<Result<size_t>> readSome(std::span<uint8_t> out) override;
  size_t readable() const override { return recv_.size(); }
  Task<Result<>> write(BytesView data) override;
  Task<Result<>> close() override;
  void abort() override { reset(); }
  Executor executor() const override;

  Task<Result<>> closeWrite() override;
  void reset() override;
  void setReadDeadline(TimePoint t) override;
  void setWriteDeadline(TimePoint t) override;

  int64_t id() const { return id_; }

 private:
  friend class QuicConn;

  Task<Result<size_t>> readOnStrand(std::span<uint8_t> out);
  Task<Result<>> writeOnStrand(BytesView data);
  Task<Result<>> closeWriteOnStrand();
  Task<Result<>> closeOnStrand();
  void finishWriting();
  void closeReadOnStrand();
  void resetOnStrand();

  // Called by the connection on its strand.
  void onData(const uint8_t* data, size_t n, bool fin);
  void onAcked(uint64_t end);
  // The peer gave more room on this stream.
  void onCreditExtended();
  void onPeerReset();
  void onStopSending();
  void onClosed();
  void onConnClosed();
  // Up to maxBytes of the unsent bytes as vectors; fin tells whether they are all that is left.
  size_t unsentVecs(ngtcp2_vec* vecs, size_t max, size_t maxBytes, bool& fin) const;
  void onSent(size_t n, bool finSent);
  bool hasUnsent() const { return !writeShut_ && (sent_ < end_ || (localFin_ && !finSent_)); }

  std::shared_ptr<QuicConn> conn_;
  int64_t id_;

  BlockQueue recv_;
  bool remoteFin_ = false;
  // Receive window: granted minus taken (the connection tunes it, see QuicConn::growWindow).
  uint64_t rxWindow_ = 0;
  uint64_t rxTakenInEpoch_ = 0;
  bool readShut_ = false;  // closed for reading, or reset by the peer
  bool peerReset_ = false;

  BlockQueue unacked_;  // from offset acked_ on, until the peer acknowledges them
  uint64_t acked_ = 0;
  uint64_t sent_ = 0;
  uint64_t end_ = 0;
  bool localFin_ = false;
  bool finSent_ = false;
  bool writeShut_ = false;  // reset, or the peer asked us to stop
  bool blocked_ = false;    // flow control: waits for the peer's credit
  bool queued_ = false;     // in the connection's send queue
  bool reset_ = false;
  bool closed_ = false;  // gone from the connection

  TimePoint readDeadline_{};
  TimePoint writeDeadline_{};
  Waiter readWake_;
  Waiter writeWake_;
};

}  // namespace korvel::libp2p::quic
