#pragma once
// A stream the host opened or accepted: a multiplexed stream with its protocol and the
// connection it runs on.

#include <memory>
#include <string>

#include "libp2p/transport/connection.h"

namespace korvel::libp2p {

class Stream : public MuxedStream {
 public:
  Stream(std::shared_ptr<MuxedStream> inner, std::shared_ptr<Connection> conn, std::string protocol)
      : inner_(std::move(inner)), conn_(std::move(conn)), protocol_(std::move(protocol)) {}

  Task<Result<size_t>> readSome(std::span<uint8_t> out) override { return inner_->readSome(out); }
  size_t readable() const override { return inner_->readable(); }
  Task<Result<>> write(BytesView data) override { return inner_->write(data); }
  Task<Result<>> writeMany(std::span<const BytesView> parts) override {
    return inner_->writeMany(parts);
  }
  Task<Result<>> close() override { return inner_->close(); }
  void abort() override { inner_->abort(); }
  Executor executor() const override { return inner_->executor(); }
  Task<Result<>> closeWrite() override { return inner_->closeWrite(); }
  void reset() override { inner_->reset(); }
  void setReadDeadline(TimePoint t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { inner_->setWriteDeadline(t); }

  const std::string& protocol() const { return protocol_; }
  const PeerId& remotePeer() const { return conn_->remotePeer; }
  // The peer's address without /p2p.
  const Multiaddr& remoteAddr() const { return conn_->remoteAddr; }
  const Multiaddr& localAddr() const { return conn_->localAddr; }
  // Over a relayed connection with limits; direct connections never are.
  bool limited() const { return conn_->limited; }
  const std::shared_ptr<Connection>& connection() const { return conn_; }

 private:
  std::shared_ptr<MuxedStream> inner_;
  std::shared_ptr<Connection> conn_;
  std::string protocol_;
};

using StreamHandler = std::function<Task<void>(std::shared_ptr<Stream>)>;

}  // namespace korvel::libp2p
