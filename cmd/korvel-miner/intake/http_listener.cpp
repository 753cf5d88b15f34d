#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/korvel-miner/intake/connection_limits.h"
#include "cmd/korvel-miner/intake/http_connection.h"
#include "cmd/korvel-miner/intake/http_server.h"
#include "cmd/korvel-miner/intake/http_service.h"
#include "util/freed_memory.h"
#include "util/log.h"

// Accepting and running the HTTP service's connections: the shared I/O context and its
// threads, the worker pool, the connection caps and the accept loop that outlives a full
// descriptor table.

namespace korvel::miner {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// How often freed heap memory is looked at, and how much of it is kept for reuse.
constexpr auto kFreedMemoryCheck = std::chrono::seconds(10);
constexpr size_t kFreedMemoryKept = 64 << 20;

constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

// Failures of accept that pass once descriptors or memory free up.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE || ec.value() == EPERM ||
         ec.value() == EPROTO;
}

// "host:port", "[v6]:port"; the host alone for the caps.
std::pair<std::string, std::string> remoteOf(const tcp::endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  const std::string host = ip.to_string();
  if (ip.is_v6()) return {fmt::format("[{}]:{}", host, ep.port()), host};
  return {fmt::format("{}:{}", host, ep.port()), host};
}

// One thread runs each; told so, a context never wakes another thread for work it has ready.
std::vector<std::unique_ptr<asio::io_context>> makeContexts(size_t n) {
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::make_unique<asio::io_context>(1));
    // A context makes its event loop's descriptors for its first socket; made now, they are not
    // asked for when a full descriptor table would refuse them.
    tcp::socket first(*out.back());
  }
  return out;
}

// The cores this process may run on (a taskset or a container's CPU set), not the machine's.
size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

size_t ioThreadCount() { return std::clamp<size_t>(usableCores(), 2, 8); }

class HttpServer::Runtime final : public HttpConnectionHost {
 public:
  Runtime(HttpRoutes routes, const ServiceLimits& limits)
      : routes_(std::move(routes)),
        ctx_(stop_.get_token()),
        table_(limits.perAddress, limits.total),
        writeStall_(limits.writeStall) {}

  void handle(ServiceRequest& req, ResponseWriter& w) override { routes_.handle(req, w); }
  bool blocking(std::string_view method, std::string_view path) const override {
    return routes_.blocking(method, path);
  }
  bool handleWithoutBlocking(ServiceRequest& req, ResponseWriter& w) override {
    return routes_.handleWithoutBlocking && routes_.handleWithoutBlocking(req, w);
  }
  void runOnWorker(std::move_only_function<void()> work) override {
    asio::post(workers_, std::move(work));
  }
  const Context& context() const override { return ctx_; }
  bool stopping() const override { return stop_.stop_requested(); }
  std::chrono::nanoseconds writeStall() const override { return writeStall_; }
  void requestBegan() override {
    std::lock_guard lock(mu_);
    ++inFlight_;
  }
  void requestEnded() override {
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0) idle_.notify_all();
  }
  void connectionDone(const std::shared_ptr<HttpConnection>& conn) override {
    table_.release(conn->address());
    std::lock_guard lock(mu_);
    conns_.erase(conn);
    if (conns_.empty()) idle_.notify_all();
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> freedMemoryLoop();
  void startThreads();
  void stopAll();

  const HttpRoutes routes_;
  std::stop_source stop_;
  const Context ctx_;
  // One context per I/O thread, as many event loops as threads: a context run by several
  // threads hands every ready socket from the thread in epoll to another through a lock and a
  // wake-up. Connections are dealt out in turn.
  std::vector<std::unique_ptr<asio::io_context>> iocs_ = makeContexts(ioThreadCount());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  size_t nextContext_ = 0;  // only the accept loop uses it
  std::vector<std::thread> ioThreads_;
  asio::thread_pool workers_{kWorkerThreads};
  tcp::acceptor acceptor_{asio::make_strand(*iocs_.front())};
  asio::steady_timer freedMemoryTick_{acceptor_.get_executor()};
  ConnectionTable table_;
  const std::chrono::nanoseconds writeStall_;
  BurstLog refusedLog_;
  BurstLog acceptLog_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::shared_ptr<HttpConnection>> conns_;  // guarded by mu_
  bool accepting_ = false;                           // guarded by mu_
  bool acceptDone_ = false;                          // guarded by mu_
  std::optional<std::string> listenerError_;         // guarded by mu_
  bool stopped_ = false;                             // guarded by mu_
  size_t inFlight_ = 0;                              // guarded by mu_
};

void HttpServer::Runtime::startThreads() {
  for (auto& ioc : iocs_) {
    work_.emplace_back(ioc->get_executor());
    ioThreads_.emplace_back([this, &ioc = *ioc] {
      // A handler that throws must not end the service.
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          logf("http: {}", e.what());
        }
      }
    });
  }
}

asio::awaitable<void> HttpServer::Runtime::acceptLoop() {
  auto backoff = std::chrono::steady_clock::duration(kAcceptBackoffFirst);
  asio::steady_timer wait(acceptor_.get_executor());
  std::optional<std::string> failure;
  while (!stopping()) {
    auto& ioc = *iocs_[nextContext_++ % iocs_.size()];
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc), kAsTuple);
    if (stopping()) break;
    if (ec) {
      if (!temporaryAcceptError(ec)) {
        failure = "accept: " + ec.message();
        break;
      }
      // Out of descriptors or memory: wait for some to free up, as long-lived servers do.
      if (ec != asio::error::connection_aborted && ec != asio::error::interrupted) {
        acceptLog_.note(fmt::format(
            "http: accept: {}; retrying in up to {}s", ec.message(),
            std::chrono::duration_cast<std::chrono::seconds>(kAcceptBackoffMax).count()));
        wait.expires_after(backoff);
        co_await wait.async_wait(kAsTuple);
        backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kAcceptBackoffMax);
      }
      continue;
    }
    backoff = kAcceptBackoffFirst;
    boost::system::error_code peerError;
    const tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (peerError) continue;  // gone already
    auto [remote, address] = remoteOf(peer);
    if (!table_.admit(address)) {
      refusedLog_.note(fmt::format(
          "http: connection limit reached ({} per client address, {} in all); closing new "
          "connections from {}",
          table_.perAddressCap(), table_.totalCap(), address));
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto conn = std::make_shared<HttpConnection>(std::move(socket), std::move(remote),
                                                 std::move(address), *this);
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;  // stopAll has closed the others already
      conns_.insert(conn);
    }
    auto ex = conn->stream().get_executor();
    asio::co_spawn(ex, conn->run(), [](std::exception_ptr) {});
  }
  std::lock_guard lock(mu_);
  listenerError_ = failure;
  acceptDone_ = true;
  idle_.notify_all();
}

// The service's connections are what a flood of clients makes the heap grow by: once they are
// gone, what they freed goes back to the system instead of staying with the daemon.
asio::awaitable<void> HttpServer::Runtime::freedMemoryLoop() {
  while (!stopping()) {
    freedMemoryTick_.expires_after(kFreedMemoryCheck);
    auto [ec] = co_await freedMemoryTick_.async_wait(kAsTuple);
    if (ec || stopping()) break;
    returnFreedMemory(kFreedMemoryKept);
  }
}

void HttpServer::Runtime::stopAll() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_.request_stop();
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    freedMemoryTick_.cancel();
    acceptor_.close(ignored);
  });
  std::vector<std::shared_ptr<HttpConnection>> open;
  {
    std::unique_lock lock(mu_);
    open.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : open) c->close();
  open.clear();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return conns_.empty() && (!accepting_ || acceptDone_); });
  }
  work_.clear();
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : ioThreads_) {
    if (t.joinable()) t.join();
  }
  workers_.join();
}

HttpServer::HttpServer(HttpRoutes routes, ServiceLimits limits) {
  const size_t descriptors = raiseDescriptorLimit();
  if (limits.total == 0) limits.total = connectionCapFor(descriptors);
  rt_ = std::make_unique<Runtime>(std::move(routes), limits);
}

HttpServer::~HttpServer() { stop(); }

size_t HttpServer::openConnections() const { return rt_->table_.open(); }

Result<void> HttpServer::listen(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return failf("listen tcp {}: missing port in address", address);
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    if (host.empty()) {
      hints.ai_family = AF_INET;
      rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
    }
    if (rc != 0) return failf("listen tcp {}: {}", address, ::gai_strerror(rc));
  }
  std::string lastError = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    boost::system::error_code ec;
    rt_->acceptor_.assign(ai->ai_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    ::freeaddrinfo(res);
    if (ec) {
      ::close(fd);
      return failf("listen tcp {}: {}", address, ec.message());
    }
    return {};
  }
  ::freeaddrinfo(res);
  return failf("listen tcp {}: {}", address, lastError);
}

Result<void> HttpServer::serve() {
  if (!rt_->acceptor_.is_open()) return fail("http: server is not listening");
  std::unique_lock lock(rt_->mu_);
  // Under the lock, so that stop() finds either no threads or all of them.
  if (rt_->stopped_) return {};
  rt_->accepting_ = true;
  rt_->startThreads();
  asio::co_spawn(rt_->acceptor_.get_executor(), rt_->acceptLoop(), [](std::exception_ptr) {});
  asio::co_spawn(rt_->acceptor_.get_executor(), rt_->freedMemoryLoop(), [](std::exception_ptr) {});
  rt_->idle_.wait(lock, [this] { return rt_->acceptDone_; });
  if (rt_->listenerError_) return fail(*rt_->listenerError_);
  return {};
}

void HttpServer::stop() { rt_->stopAll(); }

void HttpServer::shutdown(std::chrono::nanoseconds grace) {
  {
    std::unique_lock lock(rt_->mu_);
    rt_->idle_.wait_for(lock, grace, [this] { return rt_->inFlight_ == 0; });
  }
  stop();
}

}  // namespace korvel::miner
