#pragma once
// One client connection of the HTTP service, served by a coroutine on the shared I/O context:
// idle and header waits, request parsing, and writing the answer cost a socket and a few KiB,
// not a thread. Handlers that block run on the service's worker pool; their body reads and
// the "100 Continue" are carried out on the connection's strand while the worker waits.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "cmd/korvel-miner/core/context.h"

namespace korvel::miner {

class ServiceRequest;
class ResponseWriter;

// Percent-decoding; plus = space in query texts. None for a bad escape.
std::optional<std::string> percentDecode(std::string_view s, bool query);

// What a connection needs of the service that owns it.
class HttpConnectionHost {
 public:
  virtual ~HttpConnectionHost() = default;
  // Routes one request; may block when blocking() said so.
  virtual void handle(ServiceRequest& req, ResponseWriter& w) = 0;
  // Whether the route of this request may block (disk, gateway, chain, a body read).
  virtual bool blocking(std::string_view method, std::string_view path) const = 0;
  // A blocking route answered on the I/O thread when that needs no wait; false, with nothing
  // written, when it must run on a worker.
  virtual bool handleWithoutBlocking(ServiceRequest&, ResponseWriter&) { return false; }
  // Runs work on the worker pool.
  virtual void runOnWorker(std::move_only_function<void()> work) = 0;
  virtual const Context& context() const = 0;
  virtual bool stopping() const = 0;
  // How long an answer may make no progress before the connection is closed.
  virtual std::chrono::nanoseconds writeStall() const = 0;
  virtual void connectionDone(const std::shared_ptr<class HttpConnection>& conn) = 0;
  // A request's headers are in / its answer has been sent (or failed): a graceful shutdown
  // waits for the requests in between.
  virtual void requestBegan() {}
  virtual void requestEnded() {}
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(boost::asio::ip::tcp::socket socket, std::string remote, std::string address,
                 HttpConnectionHost& host);

  // Serves requests until the connection ends; never throws.
  boost::asio::awaitable<void> run();
  // Ends the connection from any thread: pending reads and writes fail at once. The
  // descriptor itself is closed by the connection when it ends, since a worker may still use it.
  void close();

  const std::string& remote() const { return remote_; }
  // The client's address without its port; the connection caps count by it.
  const std::string& address() const { return address_; }

  // Starts an asynchronous operation on the strand and waits for it: for handler code on a
  // worker thread. start gets the completion callback.
  using Done = std::function<void(boost::beast::error_code, size_t)>;
  std::pair<boost::beast::error_code, size_t> awaitOnStrand(std::function<void(Done)> start);

  std::chrono::nanoseconds writeStall() const { return host_.writeStall(); }
  // Runs work on the worker pool and resumes on the strand when it is done.
  boost::asio::awaitable<void> offload(std::function<void()> work);
  boost::beast::tcp_stream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  boost::asio::awaitable<void> serveRequests();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  const std::string remote_;
  const std::string address_;
  HttpConnectionHost& host_;
};

}  // namespace korvel::miner
