#pragma once
// An HTTP/1.1 server on the shared connection code: one I/O context run by a few threads,
// a bounded worker pool for routes that block, per-address and total connection caps, and an
// accept loop that outlives a full descriptor table. The miner's service and the upload
// sidecar each run one with their own routes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "util/error.h"

namespace korvel::miner {

class ServiceRequest;
class ResponseWriter;

// What clients may hold: open connections per client address and in all (0: half the
// descriptor limit, see connection_limits.h), and how long an answer may make no progress.
struct ServiceLimits {
  size_t perAddress = 256;
  size_t total = 0;
  std::chrono::nanoseconds writeStall = std::chrono::seconds(60);
};

struct HttpRoutes {
  std::function<void(ServiceRequest&, ResponseWriter&)> handle;
  // Whether the route may block (disk, network, a body read): it then runs on a worker.
  std::function<bool(std::string_view method, std::string_view path)> blocking;
  // Optional: a blocking route's answer when it can be given without blocking, on the I/O
  // thread, sparing the hop to a worker and back. False, with nothing written, sends the
  // request to a worker after all.
  std::function<bool(ServiceRequest&, ResponseWriter&)> handleWithoutBlocking = nullptr;
};

class HttpServer {
 public:
  // Raises the soft descriptor limit to the hard one and caps connections by it.
  HttpServer(HttpRoutes routes, ServiceLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens ("host:port"; an empty host is every interface; port 0 picks one).
  Result<void> listen(std::string_view address);
  uint16_t port() const { return port_; }
  // Accepts until the listener fails or stop() is called; returns the listener's error, or
  // nothing after stop().
  Result<void> serve();
  // Ends serve(), closes every connection and waits for their handlers. Any thread.
  void stop();
  // stop() once no request is being handled or answered, or after grace at the latest.
  void shutdown(std::chrono::nanoseconds grace);
  // Connections open now.
  size_t openConnections() const;

 private:
  class Runtime;
  uint16_t port_ = 0;
  std::unique_ptr<Runtime> rt_;
};

}  // namespace korvel::miner
