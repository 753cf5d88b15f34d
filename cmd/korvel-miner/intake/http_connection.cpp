#include "cmd/korvel-miner/intake/http_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cmd/korvel-miner/intake/http_service.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Body reads of up to a megabyte: Beast's own read loop takes at most what the buffer has
// spare (a few hundred bytes after the header), which turned a shard's body into thousands of
// read, timer and poll calls.
constexpr size_t kBodyChunk = 1 << 20;
// File bytes one answer sends before the I/O thread serves its other connections.
constexpr off_t kFileBytesPerTurn = 8 << 20;

using Parser = http::request_parser<http::buffer_body>;

int fromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = fromHex(s[i + 1]);
      const int lo = fromHex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {

class ConnRequest final : public ServiceRequest {
 public:
  ConnRequest(HttpConnection& conn, Parser& parser, const Context& ctx)
      : conn_(conn), parser_(parser), ctx_(ctx) {
    const auto& h = parser_.get();
    method_ = std::string(h.method_string());
    const std::string_view target(h.target().data(), h.target().size());
    const size_t q = target.find('?');
    rawPath_ = std::string(target.substr(0, q));
    if (q != std::string_view::npos) rawQuery_ = std::string(target.substr(q + 1));
    path_ = percentDecode(rawPath_, false).value_or(rawPath_);
    for (const auto& f : h) {
      headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    const auto expect = h.find(http::field::expect);
    expectContinue_ =
        h.version() >= 11 && expect != h.end() && beast::iequals(expect->value(), "100-continue");
  }

  std::string_view method() const override { return method_; }
  std::string_view path() const override { return path_; }
  std::string_view rawPath() const override { return rawPath_; }
  std::optional<std::string> query(std::string_view name) const override {
    std::string_view rest = rawQuery_;
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
      const size_t eq = pair.find('=');
      auto key = percentDecode(pair.substr(0, eq), true);
      if (!key || *key != name) continue;
      auto value = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
      if (!value) continue;
      return value;
    }
    return std::nullopt;
  }
  const uploadauth::HeaderFields& headers() const override { return headers_; }
  std::string_view remoteAddr() const override { return conn_.remote(); }
  const Context& context() const override { return ctx_; }
  void setReadDeadline(std::chrono::steady_clock::time_point d) override { deadline_ = d; }

  Result<std::string> readBody(size_t limit) override {
    std::string out;
    // Not zero-filled first: every byte counted is written by the parser.
    auto n = readBodyWith(limit, [&](size_t size) {
      out.resize_and_overwrite(size, [](char*, size_t k) { return k; });
      return out.data();
    });
    if (!n) return fail(n.error());
    out.resize(*n);
    return out;
  }

  Result<ShardBuffer> readBody(size_t limit, ShardBufferPool& pool) override {
    ShardBuffer out;
    auto n = readBodyWith(limit, [&](size_t size) {
      if (out.capacity() == 0) {
        out = pool.acquire(size);
      } else {
        out.resize(size);
      }
      return reinterpret_cast<char*>(out.data());
    });
    if (!n) return fail(n.error());
    out.resize(*n);
    return out;
  }

  // Whether the connection can carry another request after this one.
  bool reusable() const { return !broken_ && parser_.is_done() && parser_.keep_alive(); }

 private:
  // The body into storage that resize(n) gives room for n bytes in (keeping those before);
  // returns the byte count.
  template <class Resize>
  Result<size_t> readBodyWith(size_t limit, Resize resize) {
    using Strand = asio::strand<asio::io_context::executor_type>;
    const auto executor = conn_.stream().get_executor();
    if (const auto* strand = executor.target<Strand>();
        strand != nullptr && strand->running_in_this_thread()) {
      return fail("http: a body is read from a worker, not the connection's own thread");
    }
    auto& stream = conn_.stream();
    auto& buffer = conn_.buffer();
    // The client waits for this before it sends a body it announced with "Expect".
    if (expectContinue_ && !continued_ && !parser_.is_done()) {
      continued_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const auto [ec, n] = conn_.awaitOnStrand([&](HttpConnection::Done done) {
        stream.expires_after(conn_.writeStall());
        asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                          std::move(done));
      });
      if (ec) {
        broken_ = true;
        return fail(ec.message());
      }
    }
    char* out = nullptr;
    size_t room = 0;
    size_t filled = 0;
    // Room for want more bytes past what has come. With a stated length it is sized once.
    const auto makeRoom = [&](size_t want) {
      if (room >= filled + want) return;
      size_t target = std::max(filled + want, std::min(limit, room * 2));
      if (const auto length = parser_.content_length(); length && room == 0) {
        target = std::max(target, static_cast<size_t>(std::min<uint64_t>(*length, limit)));
      }
      out = resize(target);
      room = target;
    };
    bool needInput = buffer.size() == 0;
    while (!parser_.is_done() && filled < limit) {
      const size_t want = std::min<size_t>(limit - filled, kBodyChunk);
      makeRoom(want);
      auto& body = parser_.get().body();
      body.data = out + filled;
      body.size = want;
      body.more = true;
      beast::error_code ec;
      if (needInput) {
        // What has arrived is taken here on the worker; only an empty socket waits on the
        // strand, under the deadline.
        const auto room = buffer.prepare(kBodyChunk);
        const bool late = deadline_ && std::chrono::steady_clock::now() >= *deadline_;
        const ssize_t got =
            late ? -1
                 : ::recv(stream.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
        if (late) {
          ec = beast::error::timeout;
        } else if (got > 0) {
          buffer.commit(static_cast<size_t>(got));
        } else if (got == 0) {
          ec = asio::error::eof;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          ec = beast::error_code(errno, boost::system::system_category());
        } else {
          std::tie(ec, std::ignore) = conn_.awaitOnStrand([&](HttpConnection::Done done) {
            if (deadline_) {
              stream.expires_at(*deadline_);
            } else {
              stream.expires_never();
            }
            stream.async_read_some(buffer.prepare(kBodyChunk), [&buffer, done = std::move(done)](
                                                                   beast::error_code e, size_t n) {
              buffer.commit(n);
              done(e, n);
            });
          });
        }
      }
      if (!ec) {
        const size_t used = parser_.put(buffer.data(), ec);
        buffer.consume(used);
        // need_more: a chunk header or the like is cut off at the end of what has come.
        const bool more = ec == http::error::need_more;
        if (more || ec == http::error::need_buffer) ec = {};
        needInput = more || used == 0 || buffer.size() == 0;
      }
      filled += want - body.size;
      if (ec) {
        broken_ = true;
        if (ec == beast::error::timeout) return fail("i/o timeout");
        if (ec == http::error::partial_message || ec == asio::error::eof) {
          return fail("unexpected EOF");
        }
        return fail(ec.message());
      }
    }
    return filled;
  }

  HttpConnection& conn_;
  Parser& parser_;
  const Context& ctx_;
  std::string method_, rawPath_, rawQuery_, path_;
  uploadauth::HeaderFields headers_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool expectContinue_ = false;
  bool continued_ = false;
  bool broken_ = false;
};

// Collects the answer while the handler runs; the connection sends it afterwards, so a client
// that reads slowly holds no worker.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(bool head, unsigned version) : head_(head), version_(version) {}

  void setHeader(std::string_view name, std::string_view value) override {
    if (written_ || status_ != 0) return;
    for (auto& [n, v] : headers_) {
      if (beast::iequals(n, name)) {
        v = std::string(value);
        return;
      }
    }
    headers_.emplace_back(std::string(name), std::string(value));
  }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<void> write(std::string_view data) override {
    if (file_) return fail("response already written");
    written_ = true;
    body_.append(data);
    return {};
  }
  Result<void> writeFile(FileBody body) override {
    if (written_) return fail("response already written");
    written_ = true;
    file_ = std::move(body);
    return {};
  }
  void setClose(bool close) { close_ = close; }

  // Sends the answer; false when the connection cannot go on.
  asio::awaitable<bool> send(HttpConnection& conn) {
    auto& stream = conn.stream();
    http::response<http::string_body> res;
    res.version(version_);
    res.result(static_cast<unsigned>(status_ == 0 ? 200 : status_));
    for (const auto& [n, v] : headers_) res.set(n, v);
    if (res.find(http::field::content_type) == res.end() && !body_.empty()) {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    res.keep_alive(!close_);
    const uint64_t length = file_ ? file_->size : body_.size();
    res.content_length(length);
    if (!head_ && !file_) res.body() = std::move(body_);
    http::response_serializer<http::string_body> sr{res};
    // The header of a file answer goes out with the file's first bytes, not in a segment and a
    // wake-up of the client's own.
    if (file_ && !head_ && file_->size > 0 && !co_await sendHeaderAhead(conn, sr)) co_return false;
    // Byte by byte as the client takes them: only a stall ends the answer.
    while (!(head_ || file_ ? sr.is_header_done() : sr.is_done())) {
      stream.expires_after(conn.writeStall());
      beast::error_code ec;
      if (head_ || file_) {
        std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, kTuple);
      } else {
        std::tie(ec, std::ignore) = co_await http::async_write_some(stream, sr, kTuple);
      }
      if (ec) co_return false;
    }
    stream.expires_never();
    if (file_ && !head_) {
      if (!co_await sendFile(conn)) co_return false;
    }
    if (file_ && file_->onSent) file_->onSent();
    co_return true;
  }

 private:
  // Writes the serializer's header with MSG_MORE, so the kernel holds it for the body that
  // sendfile adds next; a full socket buffer is waited on like any write.
  asio::awaitable<bool> sendHeaderAhead(HttpConnection& conn,
                                        http::response_serializer<http::string_body>& sr) {
    sr.split(true);
    std::string header;
    beast::error_code ec;
    while (!sr.is_header_done()) {
      const size_t before = header.size();
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (const auto b : beast::buffers_range_ref(buffers)) {
          header.append(static_cast<const char*>(b.data()), b.size());
        }
      });
      if (ec) co_return false;
      sr.consume(header.size() - before);
    }
    auto& stream = conn.stream();
    size_t sent = 0;
    while (sent < header.size()) {
      const ssize_t n = ::send(stream.socket().native_handle(), header.data() + sent,
                               header.size() - sent, MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        stream.expires_after(conn.writeStall());
        auto [werr, wrote] = co_await asio::async_write(
            stream, asio::buffer(header.data() + sent, header.size() - sent), kTuple);
        if (werr) co_return false;
        sent += wrote;
      } else {
        co_return false;
      }
    }
    co_return true;
  }

  // sendfile from the page cache to the socket; a wait for room between calls that stalls for
  // the stall time ends the answer.
  asio::awaitable<bool> sendFile(HttpConnection& conn) {
    auto& socket = conn.stream().socket();
    beast::error_code ec;
    // Once per connection: the flag stays, and asking for it again costs an ioctl per answer.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    off_t offset = 0;
    const off_t size = static_cast<off_t>(file_->size);
    asio::steady_timer stall(socket.get_executor());
    while (offset < size) {
      // As much as the socket takes at once, on the I/O thread: the file is in the page cache
      // for a shard just written or often read, and a hop to a worker costs more than the copy.
      int err = 0;
      bool ended = false;
      const off_t turnEnd = std::min<off_t>(size, offset + kFileBytesPerTurn);
      while (offset < turnEnd) {
        const size_t want = static_cast<size_t>(turnEnd - offset);
        const ssize_t n = ::sendfile(socket.native_handle(), file_->fd.get(), &offset, want);
        if (n > 0) continue;
        if (n == 0) {
          ended = true;
        } else if (errno != EINTR) {
          err = errno;
        } else {
          continue;
        }
        break;
      }
      if (offset >= size) break;
      if (offset >= turnEnd) {
        // A fast reader of a large file lets the thread's other connections have a turn.
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
        continue;
      }
      if (ended) {
        logf("http: shard file {} ended before its {} bytes", file_->path, file_->size);
        co_return false;
      }
      if (err != EAGAIN && err != EWOULDBLOCK) co_return false;
      bool stalled = false;
      stall.expires_after(conn.writeStall());
      stall.async_wait([&](beast::error_code e) {
        if (!e) {
          stalled = true;
          beast::error_code ignored;
          socket.cancel(ignored);
        }
      });
      auto [werr] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
      stall.cancel();
      if (werr || stalled) co_return false;
    }
    co_return true;
  }

  bool head_;
  unsigned version_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 0;
  bool written_ = false;
  bool close_ = false;
  std::string body_;
  std::optional<FileBody> file_;
};

}  // namespace

HttpConnection::HttpConnection(tcp::socket socket, std::string remote, std::string address,
                               HttpConnectionHost& host)
    : stream_(std::move(socket)),
      remote_(std::move(remote)),
      address_(std::move(address)),
      host_(host) {
  // Answers are written header first, then the body; without this a short last segment
  // waits for the client's delayed acknowledgement.
  beast::error_code ignored;
  stream_.socket().set_option(tcp::no_delay(true), ignored);
}

void HttpConnection::close() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  });
}

std::pair<beast::error_code, size_t> HttpConnection::awaitOnStrand(
    std::function<void(Done)> start) {
  std::promise<std::pair<beast::error_code, size_t>> result;
  auto future = result.get_future();
  asio::dispatch(stream_.get_executor(), [&] {
    try {
      start([&result](beast::error_code ec, size_t n) { result.set_value({ec, n}); });
    } catch (const std::exception&) {
      result.set_value({asio::error::fault, 0});
    }
  });
  return future.get();
}

asio::awaitable<void> HttpConnection::offload(std::function<void()> work) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &work](auto handler) {
        host_.runOnWorker([&work, handler = std::move(handler)]() mutable {
          try {
            work();
          } catch (const std::exception& e) {
            logf("http: handler failed: {}", e.what());
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
}

asio::awaitable<void> HttpConnection::run() {
  // The service lets go of the connection in connectionDone; it lives until this ends.
  const auto self = shared_from_this();
  try {
    co_await serveRequests();
  } catch (const std::exception& e) {
    logf("http: connection from {} ended: {}", remote_, e.what());
  }
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  host_.connectionDone(self);
}

asio::awaitable<void> HttpConnection::serveRequests() {
  const auto refuse = [this](int status, std::string_view text) -> asio::awaitable<void> {
    ConnWriter w(false, 11);
    w.setClose(true);
    writeError(w, status, text);
    co_await w.send(*this);
  };
  bool first = true;
  while (!host_.stopping()) {
    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    // A kept-alive connection may idle for the idle time; once the next request's first bytes
    // are in, its headers get the header time like a first request's.
    if (!first && buffer_.size() == 0) {
      stream_.expires_after(kIdleTimeout);
      auto [idle, got] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
      buffer_.commit(got);
      if (idle) break;
    }
    first = false;
    stream_.expires_after(kHeaderReadTimeout);
    auto [ec, unused] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await refuse(431, "431 Request Header Fields Too Large");
      } else if (ec != asio::error::eof && ec != beast::error::timeout &&
                 ec != http::error::end_of_stream && ec != asio::error::connection_reset &&
                 ec != asio::error::operation_aborted && buffer_.size() > 0) {
        co_await refuse(400, "400 Bad Request");
      }
      break;
    }
    stream_.expires_never();
    struct InFlight {
      HttpConnectionHost& host;
      explicit InFlight(HttpConnectionHost& h) : host(h) { host.requestBegan(); }
      ~InFlight() { host.requestEnded(); }
    } inFlight(host_);
    ConnRequest req(*this, parser, host_.context());
    const unsigned version = parser.get().version();
    ConnWriter w(req.method() == "HEAD", version);
    if (host_.blocking(req.method(), req.path())) {
      if (!host_.handleWithoutBlocking(req, w)) co_await offload([&] { host_.handle(req, w); });
    } else {
      host_.handle(req, w);
    }
    const bool reuse = req.reusable() && version >= 11 && !host_.stopping();
    w.setClose(!reuse);
    if (!co_await w.send(*this) || !reuse) break;
    // A large body's buffer is not kept for an idle connection.
    if (buffer_.capacity() > 64 * 1024 && buffer_.size() == 0) buffer_.shrink_to_fit();
  }
}

}  // namespace korvel::miner
