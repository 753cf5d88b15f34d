#include "testing/http_server/http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

namespace korvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing, so a client
// hanging up is an ordinary loop exit.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

HttpExchange toExchange(const http::request<http::string_body>& req) {
  HttpExchange x;
  x.method = std::string(req.method_string());
  x.target = std::string(req.target());
  const size_t q = x.target.find('?');
  x.path = x.target.substr(0, q);
  if (q != std::string::npos) x.query = x.target.substr(q + 1);
  for (const auto& f : req) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Names are lowered so lookups need not care about case. When a header is repeated, the last
    // value wins.
    x.headers[name] = std::string(f.value());
  }
  x.body = req.body();
  return x;
}

}  // namespace

std::string queryUnescape(const std::string& text) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
      continue;
    }
    // An escape needs two more characters, both hex digits: "%41" becomes "A", while "%4" at the
    // end or "%zz" is kept literally.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// The query is split at "&" and "=" before unescaping, so an escaped "%26" inside a value does not
// end it. The first match wins. A missing name and an empty value both give "", and callers cannot
// tell them apart.
std::string HttpExchange::param(const std::string& name) const {
  size_t i = 0;
  while (i <= query.size()) {
    size_t end = query.find('&', i);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(i, end - i);
    const size_t eq = part.find('=');
    const std::string key = queryUnescape(part.substr(0, eq));
    if (key == name) return eq == std::string::npos ? "" : queryUnescape(part.substr(eq + 1));
    i = end + 1;
  }
  return "";
}

struct LoopbackHttpServer::Impl {
  explicit Impl(int threads) : io(threads) {}

  HttpHandler handler;
  asio::io_context io;
  // Declared after io because it is built on it; members are destroyed in reverse order, so the
  // acceptor goes first.
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::vector<std::thread> threads;
  bool stopped = false;

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop: one read may take in bytes of the next request on the same
    // connection, and they must be there for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser serves a single message, so each request gets a new one. The body limit is raised
      // to 256 MiB because Beast's default for requests is far smaller.
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      (void)n;
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      // The handler runs directly on an io thread, so one that blocks, for instance while fetching
      // from another server, holds up that thread and whatever is queued for it.
      HttpAnswer a = handler(toExchange(req));
      if (a.mode == HttpAnswer::Mode::Close) break;
      if (a.mode == HttpAnswer::Mode::Stall) {
        // A stalled connection waits on a timer, not on a blocked thread, so other sessions go on.
        // Stopping the io_context ends the wait early.
        asio::steady_timer t(io, std::chrono::hours(24));
        co_await t.async_wait(kTuple);
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      res.set(http::field::content_type, a.contentType);
      for (const auto& [k, v] : a.headers) res.set(k, v);
      res.keep_alive(req.keep_alive());
      if (a.mode == HttpAnswer::Mode::CutBody) {
        // The header promises the full length but only half the body is sent: for 10 bytes,
        // Content-Length says 10 and 5 follow. Closing right after makes the client see a
        // truncated transfer.
        res.content_length(a.body.size());
        res.body() = a.body.substr(0, a.body.size() / 2);
        http::response_serializer<http::string_body> sr(res);
        auto [wec, wn] = co_await http::async_write(stream, sr, kTuple);
        (void)wec;
        (void)wn;
        break;
      }
      res.body() = std::move(a.body);
      // Sets Content-Length from the body, so it has to come after the body is assigned.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      (void)wn;
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignore;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

LoopbackHttpServer::LoopbackHttpServer(HttpHandler handler, int threads)
    : impl_(std::make_unique<Impl>(std::max(threads, 1))) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, so several servers can run side by side. The real
  // number is known only after binding and is read back below.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the threads start: run() returns at once when there is no work, and the pending
  // accept is what keeps the threads in it.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  for (int i = 0; i < std::max(threads, 1); ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

uint16_t LoopbackHttpServer::port() const { return impl_->port; }

std::string LoopbackHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Must not be called from a handler, as it joins the threads handlers run on. A second call
// returns at once, which lets the destructor follow an explicit stop.
void LoopbackHttpServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  beast::error_code ignore;
  // Closed only after the joins, when no thread can still be using the acceptor.
  impl_->acceptor.close(ignore);
}

}  // namespace korvel::testing
