#pragma once
// A TCP socket as a byte stream. The socket's executor should be a strand of its own.

#include <atomic>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "libp2p/io/byte_stream.h"

namespace korvel::libp2p {

class TcpConn : public ByteStream, public std::enable_shared_from_this<TcpConn> {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);

  Task<Result<size_t>> readSome(std::span<uint8_t> out) override;
  Task<Result<>> write(BytesView data) override;
  Task<Result<>> close() override;
  Executor executor() const override { return executor_; }

  // Posts to the socket's executor; the conn must be owned by a shared_ptr.
  void abort() override;

  const asio::ip::tcp::endpoint& localEndpoint() const { return local_; }
  const asio::ip::tcp::endpoint& remoteEndpoint() const { return remote_; }
  // Has the peer sent a byte yet? Safe from any thread.
  bool receivedAny() const { return received_.load(); }

 private:
  asio::ip::tcp::socket socket_;
  Executor executor_;
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
  std::atomic<bool> received_{false};
};

}  // namespace korvel::libp2p
