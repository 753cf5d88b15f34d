#pragma once
// A yamux session over a secured connection. All state lives on the connection's strand; the
// public calls may come from any coroutine or thread.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "libp2p/io/buffered_reader.h"
#include "libp2p/io/byte_stream.h"
#include "libp2p/io/waiter.h"
#include "libp2p/yamux/budget.h"
#include "libp2p/yamux/chunk.h"
#include "libp2p/yamux/config.h"
#include "libp2p/yamux/frame.h"

namespace korvel::libp2p::yamux {

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<Stream>)>;
  using CloseHandler = std::function<void(const Error&)>;

  // conn's executor must be `strand`. The client is the side that dialled (odd stream ids).
  // sharedCredit, when given, is the receive credit of all sessions of a host together: each
  // stream's credit counts against it as well as against the session's own.
  static std::shared_ptr<Session> create(std::shared_ptr<ByteStream> conn, Strand strand,
                                         bool isClient, Config config,
                                         std::shared_ptr<Budget> sharedCredit = nullptr);
  ~Session();

  // Handlers are set before start(); onInbound runs on the strand for each stream the peer
  // opens, onClose once when the session ends.
  void setInboundHandler(InboundHandler h) { onInbound_ = std::move(h); }
  void setCloseHandler(CloseHandler h) { onClose_ = std::move(h); }
  void start();

  Task<Result<std::shared_ptr<Stream>>> openStream();
  // Round trip of a session ping; fails with kTimedOut after the write time-out.
  Task<Result<Clock::duration>> ping();
  // GoAway, flush, close.
  Task<void> close();
  // Ends the session at once; safe from any thread.
  void abort();

  bool isClosed() const { return closed_.load(); }
  bool isClient() const { return client_; }
  size_t streamCount() const { return streamCount_.load(); }
  // Receive credit the session's streams hold (Config::maxReceiveCredit).
  uint64_t receiveCredit() const { return credit_.used(); }
  const Strand& strand() const { return strand_; }
  // Round trip measured by the first ping, zero until known.
  Clock::duration rtt() const { return Clock::duration(rttNanos_.load()); }

 private:
  friend class Stream;
  struct Outgoing {
    Bytes bytes;
    uint32_t streamId = 0;  // data frames: the stream whose queued count they hold
    size_t dataBytes = 0;
  };
  struct PendingPing {
    explicit PendingPing(const Executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool answered = false;
  };

  Session(std::shared_ptr<ByteStream> conn, Strand strand, bool isClient, Config config,
          std::shared_ptr<Budget> sharedCredit);

  Task<void> readLoop();
  Task<void> writeLoop();
  Task<void> keepAliveLoop();
  void armWriteWatchdog(TimePoint due);
  Task<Result<>> handleFrame(const FrameHeader& h);
  Task<Result<>> handleStreamFrame(const FrameHeader& h);
  Task<Result<std::shared_ptr<Stream>>> openStreamOnStrand();
  Task<Result<Clock::duration>> pingOnStrand();
  Task<void> closeOnStrand();

  // Queue a frame: control frames go ahead of data (never FIN: that keeps its place after data).
  void sendControl(const FrameHeader& h);
  void sendData(FrameHeader h, BytesView payload, uint32_t streamId);
  void sendInOrder(const FrameHeader& h);
  Bytes takeFrameBuffer();
  void trimIdleBuffers();
  void removeStream(uint32_t id);
  bool isPeerStream(uint32_t id) const { return client_ ? id % 2 == 0 : id % 2 == 1; }
  // Receive credit from the session's budget and the shared one: tryReserveCredit takes all of
  // n or nothing, forceCredit takes it past the limits.
  bool tryReserveCredit(uint64_t n);
  // tryReserveCredit of a new inbound stream's window, logging the limit that refuses it.
  bool admitInboundCredit();
  // The address the session's share of the host's credit is for, for log lines.
  std::string remoteForLog() const;
  void forceCredit(uint64_t n);
  void releaseCredit(uint64_t n);
  void shutdown(Error reason, bool sendGoAway, uint32_t code);

  std::shared_ptr<ByteStream> conn_;
  Strand strand_;
  bool client_;
  Config config_;
  BufferedReader reader_;
  InboundHandler onInbound_;
  CloseHandler onClose_;

  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  size_t inboundStreams_ = 0;  // of streams_, those the peer opened
  Budget credit_;
  std::shared_ptr<Budget> sharedCredit_;
  uint32_t nextId_;
  std::atomic<size_t> streamCount_{0};
  std::atomic<bool> closed_{false};
  std::optional<Error> closeReason_;
  bool goAwaySent_ = false;
  bool goAwayReceived_ = false;
  bool closing_ = false;  // flush then close the connection

  std::deque<Outgoing> control_;
  std::deque<Outgoing> data_;
  size_t queuedData_ = 0;        // data bytes in data_ and in the write under way
  bool writersBlocked_ = false;  // a stream waits for queuedData_ to fall
  // The read loop waits here while answers to the peer (pings, refusals) pile up unsent.
  Waiter controlRoom_;
  // Buffers reused across frames while data flows; both let go on a keep-alive tick that finds
  // them unused since the last one.
  ChunkPool chunks_;
  std::vector<Bytes> spareFrames_;
  bool spareFramesUsed_ = false;
  Waiter writerWake_;
  bool writerDone_ = false;
  Waiter writerDoneWake_;
  asio::steady_timer writeWatchdog_;
  bool watchdogArmed_ = false;
  TimePoint writeStarted_{};  // of the write under way, TimePoint{} between writes
  asio::steady_timer keepAliveTimer_;

  uint32_t nextPingId_ = 1;
  std::map<uint32_t, std::shared_ptr<PendingPing>> pings_;
  std::atomic<int64_t> rttNanos_{0};
};

}  // namespace korvel::libp2p::yamux
