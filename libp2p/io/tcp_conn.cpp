#include "libp2p/io/tcp_conn.h"

#include <boost/asio/post.hpp>

#include "libp2p/io/net_error.h"

namespace korvel::libp2p {

TcpConn::TcpConn(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), executor_(socket_.get_executor()) {
  boost::system::error_code ec;
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

Task<Result<size_t>> TcpConn::readSome(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), kNoThrow);
  if (ec) co_return fail(fromSystem(ec, "tcp read"));
  if (n > 0) received_ = true;
  co_return n;
}

Task<Result<>> TcpConn::write(BytesView data) {
  // async_write hands the kernel at most 64 KiB per system call; a bulk write of sealed frames
  // goes in far fewer calls when each send may take all the socket has room for.
  size_t done = 0;
  while (done < data.size()) {
    auto [ec, n] = co_await socket_.async_write_some(
        asio::buffer(data.data() + done, data.size() - done), kNoThrow);
    if (ec) co_return fail(fromSystem(ec, "tcp write"));
    done += n;
  }
  co_return Result<>{};
}

Task<Result<>> TcpConn::close() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  co_return Result<>{};
}

void TcpConn::abort() {
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      boost::system::error_code ec;
      self->socket_.close(ec);
    }
  });
}

}  // namespace korvel::libp2p
