#pragma once
// One yamux stream: a receive buffer with its window, a send window, half-close, reset and
// deadlines. State lives on the session's strand.

#include <deque>
#include <memory>

#include "libp2p/io/byte_stream.h"
#include "libp2p/io/waiter.h"
#include "libp2p/yamux/session.h"

namespace korvel::libp2p::yamux {

// Received data, not zero-filled before the socket fills it.
struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

class Stream : public MuxedStream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> session, uint32_t id, bool inbound);

  Task<Result<size_t>> readSome(std::span<uint8_t> out) override;
  Task<Result<>> write(BytesView data) override;
  Task<Result<>> close() override;
  void abort() override { reset(); }
  Executor executor() const override { return session_->strand(); }

  Task<Result<>> closeWrite() override;
  void reset() override;
  void setReadDeadline(TimePoint t) override;
  void setWriteDeadline(TimePoint t) override;

  uint32_t id() const { return id_; }
  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  friend class Session;

  Task<Result<size_t>> readOnStrand(std::span<uint8_t> out);
  Task<Result<>> writeOnStrand(BytesView data);
  Task<Result<>> closeWriteOnStrand();
  Task<Result<>> closeOnStrand();
  void resetOnStrand();

  // Called by the session on its strand.
  void onData(Chunk payload);
  void onWindowUpdate(uint32_t delta);
  void onFin();
  void onReset();
  void onSessionClosed();
  void onQueuedWritten(size_t n);

  bool fullyClosed() const { return reset_ || (localFin_ && remoteFin_); }
  void maybeSendWindowUpdate();
  Error closedError() const;

  std::shared_ptr<Session> session_;
  uint32_t id_;
  bool inbound_;

  std::deque<Chunk> recv_;
  size_t recvOffset_ = 0;  // consumed bytes of recv_.front()
  size_t buffered_ = 0;
  uint32_t recvWindow_ = kInitialWindow;  // credit the peer still has
  uint32_t windowTarget_ = kInitialWindow;
  size_t consumed_ = 0;  // read since the last window update
  TimePoint epochStart_;

  uint32_t sendWindow_ = kInitialWindow;
  size_t queued_ = 0;

  bool localFin_ = false;
  bool remoteFin_ = false;
  bool readClosed_ = false;
  bool reset_ = false;
  bool sessionClosed_ = false;

  TimePoint readDeadline_{};
  TimePoint writeDeadline_{};
  Waiter readWake_;
  Waiter writeWake_;
};

}  // namespace korvel::libp2p::yamux
