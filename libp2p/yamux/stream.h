#pragma once
// One yamux stream: a receive buffer with its window, a send window, half-close, reset and
// deadlines. State lives on the session's strand.

#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "libp2p/io/byte_stream.h"
#include "libp2p/io/waiter.h"
#include "libp2p/yamux/chunk.h"
#include "libp2p/yamux/session.h"

namespace korvel::libp2p::yamux {

class Stream : public MuxedStream, public std::enable_shared_from_this<Stream> {
 public:
  // The session has reserved the initial window's credit for the stream.
  Stream(std::shared_ptr<Session> session, uint32_t id, bool inbound);
  ~Stream() override;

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
  // The part of a waiting reader's buffer, at most `available` bytes, that the next data
  // frame's first bytes may go straight into (empty when no reader waits or data is buffered
  // ahead of it). Each non-empty answer is followed by endDirectFill with the count read, or
  // nullopt when reading failed.
  std::span<uint8_t> beginDirectFill(size_t available);
  void endDirectFill(std::optional<size_t> filled);

  bool fullyClosed() const { return reset_ || (localFin_ && remoteFin_); }
  void maybeSendWindowUpdate();
  // Gives back the credit above keep (once the peer can send no more, only what is buffered
  // is held).
  void shrinkCredit(uint64_t keep);
  Error closedError() const;

  std::shared_ptr<Session> session_;
  uint32_t id_;
  bool inbound_;

  std::deque<Chunk> recv_;
  size_t recvOffset_ = 0;  // consumed bytes of recv_.front()
  size_t buffered_ = 0;
  uint32_t recvWindow_ = kInitialWindow;  // credit the peer still has
  uint32_t windowTarget_ = kInitialWindow;
  // Reserved from the session's budgets: windowTarget_ while the peer may send, then what is
  // still buffered.
  uint64_t credit_ = kInitialWindow;
  size_t consumed_ = 0;  // read since the last window update
  TimePoint epochStart_;
  std::span<uint8_t> directTarget_;  // the waiting reader's buffer
  bool directFilling_ = false;
  size_t direct_ = 0;  // bytes the session put into the reader's buffer, not yet returned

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
