#pragma once
// A yamux session as a connection's stream layer.

#include "libp2p/transport/muxed_conn.h"
#include "libp2p/yamux/session.h"
#include "libp2p/yamux/stream.h"

namespace korvel::libp2p {

class YamuxConn : public MuxedConn {
 public:
  explicit YamuxConn(std::shared_ptr<yamux::Session> session) : session_(std::move(session)) {}

  void setInboundHandler(InboundHandler h) override {
    session_->setInboundHandler(
        [h = std::move(h)](std::shared_ptr<yamux::Stream> st) { h(std::move(st)); });
  }
  void setCloseHandler(CloseHandler h) override { session_->setCloseHandler(std::move(h)); }
  void start() override { session_->start(); }
  Task<Result<std::shared_ptr<MuxedStream>>> openStream() override {
    auto st = co_await session_->openStream();
    if (!st) co_return fail(st.error());
    co_return std::shared_ptr<MuxedStream>(*std::move(st));
  }
  // Not a coroutine itself: the session is taken now, while this connection is alive, and the
  // task holds it, since the host may drop the connection before the task first runs.
  Task<void> close() override { return closeSession(session_); }
  void abort() override { session_->abort(); }
  bool isClosed() const override { return session_->isClosed(); }
  bool isClient() const override { return session_->isClient(); }
  size_t streamCount() const override { return session_->streamCount(); }
  const Strand& strand() const override { return session_->strand(); }

  const std::shared_ptr<yamux::Session>& session() const { return session_; }

 private:
  static Task<void> closeSession(std::shared_ptr<yamux::Session> session) {
    co_await session->close();
  }

  std::shared_ptr<yamux::Session> session_;
};

}  // namespace korvel::libp2p
