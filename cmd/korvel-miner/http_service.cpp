/*
 * Serves the miner's HTTP interface and holds the upload steps that the p2p path shares with it.
 * UploadServer accepts connections in serve() and gives each a thread, where serveConnection
 * parses one request after another, wraps it in a ConnRequest and a ConnWriter, and passes both to
 * handle() for routing. Socket work is asynchronous underneath but is run to its end in place, so
 * handlers read as plain sequential code under deadlines. listen() must succeed before serve();
 * stop() ends the accept loop and joins the connection threads. Uploads from either path reach the
 * intake and resumable parts of UploadCore.
 */
#include "cmd/korvel-miner/http_service.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/miner.h"
#include "libp2p/multiformats/multiaddr.h"
#include "util/base64.h"
#include "util/log.h"
#include "x/storage/types/endpoints.h"

namespace korvel::miner {
namespace {

// Upper bound both for one socket read and for one output window handed to the parser in readBody.
constexpr size_t kBodyChunk = 1 << 20;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Value of one hexadecimal digit, or -1, which unescape uses to detect a bad escape.
int fromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus = space in query texts. None for a bad escape.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two digits must follow the percent sign: "%41" has length 3 and passes with i = 0, while
      // "%4" is refused.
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

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string compilerText() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "unknown";
#endif
}

std::string_view archText() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string_view osText() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Private, loopback, unspecified or link-local (unicast or multicast).
bool unroutable(const storage::IpBytes& ip) {
  // IpBytes holds sixteen bytes; an IPv4 address sits in the last four, after ten zero bytes and
  // two of 0xff. It needs its own rules, since the IPv6 tests below look at the leading bytes.
  const bool v4 = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                  ip[10] == 0xff && ip[11] == 0xff;
  if (v4) {
    const uint8_t a = ip[12], b = ip[13];
    if (a == 127 || a == 10 || a == 0) return true;
    // Matches second bytes 16 to 31: 20 & 0xf0 is 16 and matches, 32 & 0xf0 is 32 and does not.
    if (a == 172 && (b & 0xf0) == 16) return true;
    if (a == 192 && b == 168) return true;
    if (a == 169 && b == 254) return true;
    if (a == 224 && b == 0 && ip[14] == 0) return true;
    return false;
  }
  const bool zero = std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; });
  if (zero && (ip[15] == 0 || ip[15] == 1)) return true;  // unspecified, loopback
  // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match.
  if ((ip[0] & 0xfe) == 0xfc) return true;                // unique local
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;
  // The low four bits of the second byte are the multicast scope, and 2 is link-local; the flag
  // bits above them are ignored.
  if (ip[0] == 0xff && (ip[1] & 0x0f) == 0x02) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- small helpers

void writeJSON(ResponseWriter& w, int status, const json& value) {
  // The header comes before the status because ConnWriter ignores setHeader once a status has been
  // set.
  w.setHeader("Content-Type", "application/json");
  // The dump below replaces invalid UTF-8; with the library's default handler a stray byte in an
  // error text would throw here instead of being answered.
  w.writeHeader(status);
  (void)w.write(value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void writeError(ResponseWriter& w, int status, std::string_view text) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");
}

// Decides from the text of the address, without a connection attempt or a lookup. An IP address
// must parse and lie outside the ranges unroutable() names; text that is no valid multiaddr is not
// dialable.
bool dialablePeerAddr(std::string_view text) {
  auto ma = libp2p::Multiaddr::parse(text);
  if (!ma) return false;
  std::optional<std::string> ip = ma->valueForProtocol(4);
  if (!ip) ip = ma->valueForProtocol(41);
  if (ip) {
    auto bytes = storage::parseIpText(*ip);
    return bytes && !unroutable(*bytes);
  }
  for (uint64_t code : {53, 54, 55}) {
    // The first of these components that is present decides, and it just has to be non-blank.
    if (auto v = ma->valueForProtocol(code)) return !trimmed(*v).empty();
  }
  return false;
}

// Picks the best way in: a directly dialable peer address wins over a relay, and a relay over the
// HTTP endpoint. A direct address ends the loop at once; a relayed one is remembered, because a
// direct one may follow it.
std::string reachabilityOf(const Miner& miner) {
  const PeerInfo info = miner.peerInfo();
  bool relayed = false;
  for (const auto& a : info.peerAddrs) {
    // Tested before dialability, because the IP in a circuit address is that of the relay and
    // would pass as direct.
    if (a.find("/p2p-circuit/") != std::string::npos) {
      relayed = true;
    } else if (dialablePeerAddr(a)) {
      return "direct";
    }
  }
  if (relayed) return "relay";
  if (storage::EndpointUsable(miner.endpoint())) return "endpoint";
  return "none";
}

// Names an HTTP client by its host alone. Leaving out the port keeps the name the same when the
// client reconnects from another port, which uploadResume relies on. "h:9" becomes "ip:h", and
// "[a::b]:9" becomes "ip:a::b".
std::string uploaderIdentity(std::string_view remote) {
  if (remote.empty()) return "";
  std::string_view host = remote;
  const size_t colon = remote.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view h = remote.substr(0, colon);
    const bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
    if (bracketed) {
      host = h.substr(1, h.size() - 2);
    } else if (h.find(':') == std::string_view::npos) {
      host = h;
    }
  }
  return "ip:" + std::string(host);
}

// ---------------------------------------------------------------- connections

struct UploadServer::Conn {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Set by the connection's thread as its last step; reapFinished joins just those threads that
  // have set it.
  std::atomic<bool> finished{false};
  int fd = -1;
  std::string remote;
  std::jthread thread;

  // Runs one asynchronous operation to its end on this connection's own context, so the
  // stream's deadlines bound it while the handler code stays sequential.
  template <class Start>
  beast::error_code run(Start&& start) {
    beast::error_code result;
    start([&](beast::error_code ec, size_t) { result = ec; });
    // A finished run() leaves the context stopped, and without restart() the next run() would
    // return at once with its operation still pending.
    ioc.restart();
    ioc.run();
    return result;
  }
};

namespace {

// One parsed request as the handlers see it. It refers to the connection's stream, buffer and
// parser without owning them, so it must not outlive the loop pass in serveConnection that made
// it. The header is copied on construction; the body stays on the socket until readBody is called.
class ConnRequest final : public ServiceRequest {
 public:
  using Parser = http::request_parser<http::buffer_body>;

  ConnRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
              std::string remote, const Context& ctx,
              std::function<beast::error_code(
                  std::function<void(std::function<void(beast::error_code, size_t)>)>)>
                  run)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        remote_(std::move(remote)),
        ctx_(ctx),
        run_(std::move(run)) {
    const auto& h = parser_.get();
    method_ = std::string(h.method_string());
    const std::string_view target(h.target().data(), h.target().size());
    const size_t q = target.find('?');
    rawPath_ = std::string(target.substr(0, q));
    if (q != std::string_view::npos) rawQuery_ = std::string(target.substr(q + 1));
    auto decoded = unescape(rawPath_, false);
    pathOK_ = decoded.has_value();
    // A path with a bad escape is kept as it was sent, so routing still has a text to compare.
    path_ = decoded.value_or(rawPath_);
    for (const auto& f : h) {
      // Repeated header fields are kept as separate entries, in the order they came.
      headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
  }

  std::string_view method() const override { return method_; }
  std::string_view path() const override { return path_; }
  const std::string& rawPath() const { return rawPath_; }
  bool pathOK() const { return pathOK_; }
  // Returns the first pair whose name matches and whose value decodes. A name without "=" yields
  // an empty text, which differs from the nullopt for an absent name.
  std::optional<std::string> query(std::string_view name) const override {
    std::string_view rest = rawQuery_;
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      // Empty pairs and pairs holding a semicolon are passed over, as if they had not been sent.
      if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
      const size_t eq = pair.find('=');
      auto key = unescape(pair.substr(0, eq), true);
      if (!key || *key != name) continue;
      auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
      // A value with a bad escape does not end the search; a later pair of the same name can still
      // answer.
      if (!value) continue;
      return value;
    }
    return std::nullopt;
  }
  const uploadauth::HeaderFields& headers() const override { return headers_; }
  std::string_view remoteAddr() const override { return remote_; }
  const Context& context() const override { return ctx_; }
  // Stores the time; it takes effect when readBody next goes to the socket.
  void setReadDeadline(std::chrono::steady_clock::time_point d) override { deadline_ = d; }

  // Reads the body through the parser, window by window, up to limit bytes. Reaching the limit is
  // not reported as an error: the caller gets the first limit bytes, and as the parser is then not
  // done, the connection is not reused. After a failure the bytes read so far are dropped.
  Result<std::string> readBody(size_t limit) override {
    std::string out;
    size_t filled = 0;
    // Room for want more bytes past what has come, not zero-filled first: every byte of it is
    // written by the parser before it counts. With a stated length it is sized once.
    const auto makeRoom = [&](size_t want) {
      if (out.size() >= filled + want) return;
      // Without a stated length the size doubles, bounded by limit, so a long chunked body is not
      // copied again for each window.
      size_t target = std::max(filled + want, std::min(limit, out.size() * 2));
      if (const auto length = parser_.content_length(); length && out.empty()) {
        target = std::max(target, static_cast<size_t>(std::min<uint64_t>(*length, limit)));
      }
      out.resize_and_overwrite(target, [](char*, size_t n) { return n; });
    };
    // Reads of up to a megabyte fed to the parser: Beast's own read loop takes at most what
    // the buffer has spare (a few hundred bytes after the header), which turned a shard's
    // body into thousands of read, timer and poll calls.
    bool needInput = buffer_.size() == 0;
    while (!parser_.is_done() && filled < limit) {
      const size_t want = std::min<size_t>(limit - filled, kBodyChunk);
      makeRoom(want);
      auto& body = parser_.get().body();
      body.data = out.data() + filled;
      body.size = want;
      body.more = true;
      beast::error_code ec;
      if (needInput) {
        if (deadline_) {
          // The deadline is a point in time and not a span, so it bounds the whole body; a client
          // sending slowly cannot extend it with each read.
          stream_.expires_at(*deadline_);
        } else {
          stream_.expires_never();
        }
        size_t got = 0;
        ec = run_([&](auto done) {
          stream_.async_read_some(buffer_.prepare(kBodyChunk),
                                  [&got, done](beast::error_code e, size_t n) {
                                    got = n;
                                    done(e, n);
                                  });
        });
        buffer_.commit(got);
      }
      if (!ec) {
        // The parser copies into the window and moves body.data and body.size along, so body.size
        // afterwards is the room left over.
        const size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        // need_more: a chunk header or the like is cut off at the end of what has come.
        const bool more = ec == http::error::need_more;
        // need_buffer just says the window is full, and the next pass supplies a new one; neither
        // code is a failure.
        if (more || ec == http::error::need_buffer) ec = {};
        // Read again if the parser lacks input, made no progress or has used everything up.
        // Without the test for no progress, the loop could spin on the same bytes.
        needInput = more || used == 0 || buffer_.size() == 0;
      }
      // Counted before the error check. With a window of 1000 bytes and a body.size of 400 left
      // over, 600 bytes were added.
      filled += want - body.size;
      if (ec) {
        // The position in the byte stream is now unknown, so reusable() must refuse a further
        // request.
        broken_ = true;
        if (ec == beast::error::timeout) return fail("i/o timeout");
        if (ec == http::error::partial_message || ec == asio::error::eof) {
          return fail("unexpected EOF");
        }
        return fail(ec.message());
      }
    }
    out.resize(filled);
    // Gives back read space of up to a megabyte that a kept-alive connection would otherwise hold
    // while idle. Bytes of a following request stay in the buffer.
    buffer_.shrink_to_fit();
    return out;
  }

  // Whether the connection can carry another request after this one.
  bool reusable() const { return !broken_ && parser_.is_done() && parser_.keep_alive(); }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::string remote_;
  const Context& ctx_;
  std::function<beast::error_code(
      std::function<void(std::function<void(beast::error_code, size_t)>)>)>
      run_;
  std::string method_, rawPath_, rawQuery_, path_;
  bool pathOK_ = true;
  uploadauth::HeaderFields headers_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool broken_ = false;
};

// Collects status and headers and sends the complete answer with the first write. There is no
// streaming: a second write fails, so a handler must pass its whole body at once.
class ConnWriter final : public ResponseWriter {
 public:
  using Run = std::function<beast::error_code(
      std::function<void(std::function<void(beast::error_code, size_t)>)>)>;
  ConnWriter(beast::tcp_stream& stream, bool head, unsigned version, Run run)
      : stream_(stream), head_(head), version_(version), run_(std::move(run)) {}

  void setHeader(std::string_view name, std::string_view value) override {
    // Headers are fixed once a status is set; later calls are dropped without an error.
    if (sent_ || status_ != 0) return;
    for (auto& [n, v] : headers_) {
      // Names are compared without regard to case, and a repeated name replaces the earlier value.
      if (beast::iequals(n, name)) {
        v = std::string(value);
        return;
      }
    }
    headers_.emplace_back(std::string(name), std::string(value));
  }
  void writeHeader(int status) override {
    // The first status wins, so a later call cannot alter an answer already decided.
    if (status_ == 0) status_ = status;
  }
  Result<void> write(std::string_view data) override {
    if (sent_) return fail("response already written");
    return send(data);
  }
  // Sends the answer when the handler wrote no body.
  void finish() {
    // An empty body is sent here, with status 200 if the handler set none.
    if (!sent_) (void)send({});
  }
  void setClose(bool close) { close_ = close; }
  bool failed() const { return failed_; }

 private:
  Result<void> send(std::string_view body) {
    sent_ = true;
    http::response<http::string_body> res;
    res.version(version_);
    res.result(static_cast<unsigned>(status_ == 0 ? 200 : status_));
    for (const auto& [n, v] : headers_) res.set(n, v);
    if (res.find(http::field::content_type) == res.end() && !body.empty()) {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    res.keep_alive(!close_);
    res.body() = std::string(body);
    // Sets the content length from the full body. A HEAD answer therefore states the size a GET
    // would have, although just its header is sent below.
    res.prepare_payload();
    // The deadline left over from reading the request would otherwise cut the answer off.
    stream_.expires_never();
    beast::error_code ec;
    if (head_) {
      http::response_serializer<http::string_body> sr{res};
      // The operation refers to res and the serializer on this stack frame; that holds because
      // run_ does not return before the operation has ended.
      ec = run_([&](auto done) { http::async_write_header(stream_, sr, done); });
    } else {
      ec = run_([&](auto done) { http::async_write(stream_, res, done); });
    }
    if (ec) {
      failed_ = true;
      return fail(ec.message());
    }
    return {};
  }

  beast::tcp_stream& stream_;
  bool head_;
  unsigned version_;
  Run run_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 0;
  bool sent_ = false;
  bool close_ = false;
  bool failed_ = false;
};

}  // namespace

// ---------------------------------------------------------------- server

UploadServer::UploadServer(Miner& miner, BuildInfo build, std::shared_ptr<UploadCore> core)
    : miner_(miner),
      build_(std::move(build)),
      core_(core ? std::move(core) : std::make_shared<UploadCore>(miner)) {}

// stop() can run twice, here and from the callback in serveUploadService: the second time it finds
// no listener and an empty list.
UploadServer::~UploadServer() { stop(); }

Result<void> UploadServer::listen(std::string_view address) {
  // The port follows the last colon, so a bracketed IPv6 host keeps its own colons; the brackets
  // are removed before the lookup.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return failf("listen tcp {}: missing port in address", address);
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // An empty host asks for an IPv6 wildcard socket, which also takes IPv4 once IPV6_V6ONLY is
  // cleared below. If that lookup fails, it is repeated for IPv4.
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
  // The first address that can be bound is used. If none can, the error reports the reason from
  // the last one tried.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The system default may limit an IPv6 socket to IPv6, which would shut out IPv4 clients on an
    // empty host.
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // Asks the socket for its port, because with port 0 the system picks one and the given text
    // does not tell which.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listenFd_ = fd;
    ::freeaddrinfo(res);
    return {};
  }
  ::freeaddrinfo(res);
  return failf("listen tcp {}: {}", address, lastError);
}

// Accepts connections until stop() is called or accept fails for a lasting reason. It returns an
// error in either case; after a stop that is "http: Server closed".
Result<void> UploadServer::serve() {
  if (listenFd_ < 0) return fail("http: server is not listening");
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // Checked before fd and errno, because stop() shuts the listening socket down and accept then
    // fails with an error that would look like a fault.
    if (stop_.stop_requested()) {
      if (fd >= 0) ::close(fd);
      return fail("http: Server closed");
    }
    if (fd < 0) {
      // These conditions concern one connection or a passing shortage. Ending the loop on them
      // would take the whole service down.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM) {
        // A full descriptor table passes; back off briefly as the standard servers do.
        if (errno != EINTR && errno != ECONNABORTED)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return failf("accept: {}", std::strerror(errno));
    }
    // Finished threads are joined when the next connection arrives, so one may stay in the list,
    // already ended, until then or until stop().
    reapFinished();
    char host[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    std::string remote;
    if (peer.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
      // An IPv4 client on the IPv6 socket is written in dotted form, so uploaderIdentity gives it
      // the same name whichever kind of socket accepted it.
      if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
        remote = fmt::format("{}:{}", host, ntohs(a->sin6_port));
      } else {
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        remote = fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
      }
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
      remote = fmt::format("{}:{}", host, port);
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->remote = std::move(remote);
    beast::error_code ec;
    // From here on the stream owns fd and closes it; if assign fails it does not, and the
    // descriptor has to be closed by hand.
    conn->stream.socket().assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    // The lock is held from the stop check until the connection is in the list. stop() sets its
    // flag before it takes this lock, so either it finds the connection in the list or the check
    // here sees the flag.
    std::lock_guard lock(connMu_);
    if (stop_.stop_requested()) return fail("http: Server closed");
    try {
      // The thread holds its own reference to conn. The reference in conns_ must remain until the
      // thread is joined; otherwise the thread could drop the last one itself and have to join
      // itself.
      conn->thread = std::jthread([this, conn] {
        serveConnection(conn);
        conn->finished.store(true);
      });
    } catch (const std::system_error& e) {
      // Out of threads (a process or memory limit): this connection is dropped, the service
      // goes on.
      logf("http: cannot serve the connection from {}: {}", conn->remote, e.what());
      beast::error_code ignored;
      conn->stream.socket().close(ignored);
      continue;
    }
    conns_.push_back(conn);
  }
}

// Moves finished connections out under the lock and joins them afterwards, so that a join does not
// hold up stop().
void UploadServer::reapFinished() {
  std::list<std::shared_ptr<Conn>> done;
  {
    std::lock_guard lock(connMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished.load()) {
        done.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock.
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
}

Result<void> UploadServer::listenAndServe(std::string_view address) {
  if (auto r = listen(address); !r) return r;
  return serve();
}

void UploadServer::stop() {
  // Set before the socket is shut down, so that serve(), once woken from accept, sees it.
  stop_.request_stop();
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  std::list<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(connMu_);
    // The list is emptied under the lock but joined without it. As this joins the connection
    // threads, stop() must not be called from one of them.
    all.swap(conns_);
  }
  for (auto& c : all) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

// Runs one connection to its end, request by request. The buffer outlives the single request,
// because bytes of the next one may already have been read; the parser is made afresh each time,
// as it holds the state of one message.
void UploadServer::serveConnection(const std::shared_ptr<Conn>& conn) {
  const Context ctx(stop_.get_token());
  beast::flat_buffer buffer;
  auto run = [&conn](std::function<void(std::function<void(beast::error_code, size_t)>)> start) {
    return conn->run(std::move(start));
  };
  bool first = true;
  while (!stop_.stop_requested()) {
    ConnRequest::Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    // The parser's own limit is switched off; readBody enforces the one its caller passes.
    parser.body_limit(boost::none);
    // A kept-alive connection may idle for the idle time; once the next request's first bytes
    // are in, its headers get the header time like a first request's.
    if (!first && buffer.size() == 0) {
      conn->stream.expires_after(kIdleTimeout);
      size_t got = 0;
      const beast::error_code idle = run([&](auto done) {
        conn->stream.async_read_some(buffer.prepare(4096),
                                     [&got, done](beast::error_code e, size_t n) {
                                       got = n;
                                       done(e, n);
                                     });
      });
      buffer.commit(got);
      // Idle time running out, or the client closing, is the normal end of a kept-alive connection
      // and gets no answer.
      if (idle) break;
    }
    first = false;
    conn->stream.expires_after(kHeaderReadTimeout);
    beast::error_code ec =
        run([&](auto done) { http::async_read_header(conn->stream, buffer, parser, done); });
    if (ec) {
      // The request could not be parsed, so there is no version to echo and the answer is sent as
      // HTTP/1.1. A client that has left or timed out, or sent nothing, gets no answer.
      if (ec == http::error::header_limit) {
        ConnWriter w(conn->stream, false, 11, run);
        w.setClose(true);
        writeError(w, 431, "431 Request Header Fields Too Large");
      } else if (ec != asio::error::eof && ec != beast::error::timeout &&
                 ec != http::error::end_of_stream && ec != asio::error::connection_reset &&
                 ec != asio::error::operation_aborted && buffer.size() > 0) {
        ConnWriter w(conn->stream, false, 11, run);
        w.setClose(true);
        writeError(w, 400, "400 Bad Request");
      }
      break;
    }
    ConnRequest req(conn->stream, buffer, parser, conn->remote, ctx, run);
    const unsigned version = parser.get().version();
    ConnWriter w(conn->stream, req.method() == "HEAD", version, run);
    handle(req, w);
    // A handler may answer without reading the body, as upload() does with 429. The unread bytes
    // would then be taken for the next request, so such a connection is ended. HTTP/1.0
    // connections are not reused either.
    const bool reuse = req.reusable() && version >= 11;
    w.setClose(!reuse);
    w.finish();
    if (w.failed() || !reuse) break;
  }
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn->stream.socket().close(ignored);
}

// ---------------------------------------------------------------- routes

void UploadServer::handle(ServiceRequest& req, ResponseWriter& w) {
  // Set before routing, so error answers such as 404 and 405 carry these headers as well.
  w.setHeader("X-Korvel-Service", "korvel-miner");
  w.setHeader("X-Korvel-Version", build_.version);
  w.setHeader("X-Korvel-API-Version", "v1");

  const std::string_view path = req.path();
  const std::string_view method = req.method();
  const bool get = method == "GET" || method == "HEAD";
  auto wrongMethod = [&](std::string_view allow) {
    w.setHeader("Allow", allow);
    writeError(w, 405, "Method Not Allowed");
  };

  if (path == "/upload") {
    if (method != "POST") return wrongMethod("POST");
    return upload(req, w);
  }
  if (path.starts_with("/shards/")) {
    // {name} is one segment of the path as it was sent.
    std::string_view raw = path;
    // In the decoded path an escaped slash would look like a separator. In the raw text "a%2Fb" is
    // one segment and is decoded to "a/b" afterwards. Decoding does not lengthen a text, so the
    // cut below stays within the raw path.
    if (auto* cr = dynamic_cast<ConnRequest*>(&req)) raw = cr->rawPath();
    std::string_view seg = raw.substr(std::string_view("/shards/").size());
    if (!seg.empty() && seg.find('/') == std::string_view::npos) {
      auto name = unescape(seg, false);
      if (name && !name->empty()) {
        if (!get) return wrongMethod("GET, HEAD");
        return getShard(req, w, *name);
      }
    }
    return writeError(w, 404, "404 page not found");
  }
  using Handler = void (UploadServer::*)(ResponseWriter&);
  // Routes that need nothing from the request. The null entry marks /metrics, which the miner's
  // metrics object writes itself; it must be tested before the member call below.
  static const std::map<std::string_view, Handler> simple = {
      {"/metrics", nullptr},
      {"/status", &UploadServer::status},
      {"/identity", &UploadServer::identity},
      {"/health", &UploadServer::health},
      {"/-/version", &UploadServer::versionInfo},
      {"/-/capabilities", &UploadServer::capabilities},
  };
  // Kept out of the table because its handler needs the query.
  if (path == "/upload/resume") {
    if (!get) return wrongMethod("GET, HEAD");
    return uploadResume(req, w);
  }
  auto it = simple.find(path);
  // Comes before the method check, so an unknown path gives 404 whatever the method.
  if (it == simple.end()) return writeError(w, 404, "404 page not found");
  if (!get) return wrongMethod("GET, HEAD");
  if (it->second == nullptr) return miner_.metrics().writePrometheus(w);
  (this->*(it->second))(w);
}

// Takes one of kUploadSlots places without waiting. Each success must be matched by one
// releaseUpload().
bool UploadServer::tryTakeSlot() {
  size_t cur = busy_.load();
  while (cur < kUploadSlots) {
    // A failed exchange loads the current count into cur, so the loop tests the limit again with a
    // fresh value. Adding first and checking afterwards would let the count pass the limit for a
    // moment.
    if (busy_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

void UploadServer::releaseUpload() { busy_.fetch_sub(1); }

// Handles a whole shard or, with an offset in the query, one chunk of it. The cheap refusals, no
// free slot and low disk, come before the body is read. Both ways answer 201 with a receipt when
// the shard is complete; an unfinished chunked upload gets 202 and the byte count so far.
void UploadServer::upload(ServiceRequest& req, ResponseWriter& inner) {
  StatusCapture w(inner);
  // Its destructor records the result on each way out, refusals included. It refers to w, which is
  // declared first and so outlives it.
  struct Outcome {
    StatusCapture& w;
    Miner& m;
    ~Outcome() {
      const int s = w.statusCode();
      m.metrics().recordUpload(s >= 200 && s <= 299);
    }
  } outcome{w, miner_};

  if (!tryTakeSlot()) {
    return writeJSON(w, 429, {{"error", "too many concurrent uploads; retry shortly"}});
  }
  // Declared after the slot was taken, so a request refused with 429 does not release a slot it
  // never had.
  struct Slot {
    UploadServer* s;
    ~Slot() { s->releaseUpload(); }
  } slot{this};

  req.setReadDeadline(std::chrono::steady_clock::now() + kBodyReadTimeout);
  const auto guard = miner_.disk();
  if (diskLow(guard.get())) {
    return writeJSON(w, 507,
                     {{"error", kDiskFullText},
                      {"free_bytes", diskFree(guard.get())},
                      {"reserve_bytes", diskReserve(guard.get())}});
  }
  auto body = req.readBody(kMaxUploadBody);
  if (!body) return writeJSON(w, 400, {{"error", body.error().text()}});
  auto doc = decodeUploadRequest(*body);
  // clear() keeps the memory, so shrink_to_fit() follows; otherwise the JSON text would stay in
  // memory beside the document decoded from it.
  body->clear();
  body->shrink_to_fit();
  if (!doc) return writeJSON(w, 400, {{"error", "invalid JSON body"}});
  // An envelope in the document takes precedence over the headers. If the headers give no usable
  // one, no answer is sent here and auth stays empty for the accept calls.
  if (!doc->auth) {
    auto sig = uploadauth::headerValue(req.headers(), uploadauth::kSignatureHeader);
    if (sig && !trimmed(*sig).empty()) {
      if (auto env = uploadauth::EnvelopeFromHeaders(req.headers(), miner_.clock().now())) {
        doc->auth = std::move(*env);
      }
    }
  }
  auto data = doc->dataBase64.empty() ? Result<Bytes>(Bytes{}) : base64Decode(doc->dataBase64);
  if (!data) return writeJSON(w, 400, {{"error", "invalid data_base64"}});
  doc->dataBase64.clear();
  doc->dataBase64.shrink_to_fit();

  // A non-empty offset selects the chunked path, and 0 counts too; without one the body is taken
  // as the whole shard.
  if (auto offsetText = req.query("offset"); offsetText && !offsetText->empty()) {
    int64_t offset = 0;
    const char* b = offsetText->data();
    const char* e = b + offsetText->size();
    // from_chars does not accept a leading plus, so one is skipped. In a query a bare "+5" decodes
    // to " 5" and is refused; "%2B5" arrives as "+5" and gives 5.
    auto [p, ec] = std::from_chars(*b == '+' ? b + 1 : b, e, offset);
    if (ec != std::errc() || p != e) return writeJSON(w, 400, {{"error", "invalid offset"}});
    // A negative offset is treated as the start of the shard.
    if (offset < 0) offset = 0;
    const auto finalText = req.query("final");
    const bool final = finalText && (*finalText == "1" || *finalText == "true");
    ChunkResult r = core_->resumable.acceptUploadChunkWith(
        req.context(), uploaderIdentity(req.remoteAddr()), *data, offset, final, false, *doc);
    if (r.error) {
      // Tells the client how many bytes are held, so it can go on from there; other errors give
      // 400.
      if (const auto* mm = r.error->find<OffsetMismatch>()) {
        return writeJSON(w, 409, {{"error", r.error->text()}, {"received", mm->Have}});
      }
      return writeJSON(w, 400, {{"error", r.error->text()}, {"received", r.received}});
    }
    if (r.receipt) {
      w.setHeader("Content-Type", "application/json");
      w.writeHeader(201);
      (void)w.write(legacysign::MinerReceiptJson(*r.receipt) + "\n");
      return;
    }
    return writeJSON(w, 202, {{"received", r.received}});
  }

  AcceptResult r = core_->intake.acceptUploadWith(req.context(), *data, false, std::move(*doc));
  if (!r.ok()) {
    return writeJSON(w, r.status, {{"error", r.error ? r.error->text() : "upload failed"}});
  }
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(201);
  (void)w.write(legacysign::MinerReceiptJson(*r.receipt) + "\n");
}

void UploadServer::uploadResume(ServiceRequest& req, ResponseWriter& w) {
  const std::string intent = req.query("intent").value_or("");
  const std::string hash = req.query("hash").value_or("");
  if (intent.empty() || hash.empty()) {
    return writeJSON(w, 400, {{"error", "intent and hash are required"}});
  }
  const std::string bound = core_->resumable.stagingOwner(intent, hash);
  // An upload with no recorded owner is reported to whoever asks. Names from uploaderIdentity
  // begin with "ip:", so an upload staged under a "peer:" name is answered 404 here.
  if (!bound.empty() && bound != uploaderIdentity(req.remoteAddr())) {
    return writeJSON(w, 404, {{"error", "no staged upload for this client"}});
  }
  writeJSON(w, 200, {{"received", core_->resumable.partialSize(intent, hash)}});
}

void UploadServer::getShard(ServiceRequest& req, ResponseWriter& w, std::string_view rawName) {
  std::string_view name = rawName;
  // One ".bin" ending is removed, so "x.bin" and "x" read the same shard.
  if (name.ends_with(".bin")) name.remove_suffix(4);
  const std::string intent = req.query("intent").value_or("");
  // Asked before the store is read, so a refused intent gets 403 whether or not the shard exists.
  if (!core_->gate.servableIntent(req.context(), intent)) {
    return writeError(w, 403, "shard is not available");
  }
  auto data = core_->intake.store().readShard(intent, name);
  if (!data) {
    const std::string& t = data.error().text();
    // Failures are told apart by their text and give 404 either way; just the message differs.
    const bool eof = t == "EOF" || t == "unexpected EOF";
    return writeError(w, 404,
                      eof || t.find("no such file") != std::string::npos ? "404 page not found"
                                                                         : "shard unavailable");
  }
  w.setHeader("Content-Type", "application/octet-stream");
  const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
  // Counted after the write has succeeded, so an answer that broke off is not recorded as served.
  if (w.write(bytes)) miner_.metrics().recordShardServed();
}

void UploadServer::health(ResponseWriter& w) {
  writeJSON(w, 200,
            {{"status", "ok"},
             {"service", "korvel-miner"},
             {"version", build_.version},
             {"miner", miner_.addressHex()},
             {"chain_id", miner_.txClient() ? miner_.tx().chainID() : ""}});
}

void UploadServer::versionInfo(ResponseWriter& w) {
  writeJSON(w, 200,
            {{"service", "korvel-miner"},
             {"version", build_.version},
             {"commit", build_.commit},
             {"build_time", build_.buildTime},
             {"compiler", compilerText()},
             {"os", osText()},
             {"arch", archText()},
             {"api_version", "v1"},
             {"miner", miner_.addressHex()},
             {"chain_id", miner_.txClient() ? miner_.tx().chainID() : ""}});
}

void UploadServer::capabilities(ResponseWriter& w) {
  // The JSON library makes a brace list an object when its elements are pairs that start with a
  // string, and an array otherwise. So "endpoints" becomes an object and "features" an array.
  writeJSON(
      w, 200,
      {{"service", "korvel-miner"},
       {"version", build_.version},
       {"api_version", "v1"},
       {"api_versions", {"v1"}},
       {"features",
        {"shard.upload.v1", "shard.fetch.v1", "status.v1", "identity.v1", "p2p.v1", "proof.v1"}},
       {"miner", miner_.addressHex()},
       {"chain_id", miner_.txClient() ? miner_.tx().chainID() : ""},
       {"endpoints",
        {{"upload", "/upload"},
         {"shard", "/shards/{name}"},
         {"status", "/status"},
         {"metrics", "/metrics"}}}});
}

void UploadServer::identity(ResponseWriter& w) {
  writeJSON(w, 200, {{"address", miner_.addressHex()}, {"public_key", miner_.pubKeyHex()}});
}

void UploadServer::status(ResponseWriter& w) {
  const PeerInfo peer = miner_.peerInfo();
  const int64_t relay = miner_.relayOK();
  const auto nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(miner_.clock().now().time_since_epoch())
          .count();
  // Serving means a usable endpoint or a relay success at most 180 seconds old: 179 seconds
  // counts, 181 does not. Zero in relay means no success is known, and it is excluded first.
  const bool serving = storage::EndpointUsable(miner_.endpoint()) ||
                       (relay > 0 && nowNs - relay <= int64_t{180} * 1'000'000'000);
  json j = {{"status", "ok"},
            {"miner", miner_.addressHex()},
            {"endpoint", miner_.endpoint()},
            {"capacity", miner_.capacity()},
            {"data_dir", miner_.dataDir()},
            {"chain", miner_.gateway()},
            {"peer_id", peer.peerID},
            {"peer_addrs", peer.peerAddrs.empty() ? json(nullptr) : json(peer.peerAddrs)},
            {"reachability", reachabilityOf(miner_)},
            {"serving", serving}};
  // relay is in nanoseconds; the division cuts it to whole seconds. The field is left out when
  // there has been no success.
  if (relay > 0) j["last_relay_ok_unix"] = relay / 1'000'000'000;
  // Without a disk guard the three disk fields are left out, so a reader can tell "not measured"
  // from zero.
  if (const auto guard = miner_.disk()) {
    j["disk_free_bytes"] = guard->free();
    j["disk_reserve_bytes"] = guard->reserve();
    j["disk_low"] = guard->low();
  }
  writeJSON(w, 200, j);
}

// Checks an upload announced over p2p before its bytes are taken. The document must not carry the
// data itself, since p2pUpload receives the bytes separately as body.
Result<void> UploadCore::p2pAuthorize(const Context& ctx, std::string_view meta, int64_t size,
                                      int64_t offset, bool /*final*/) {
  auto doc = decodeUploadRequest(meta);
  if (!doc) return fail(wrap(doc.error(), "invalid upload document"));
  if (!doc->dataBase64.empty()) return fail("upload document must not carry data_base64 over p2p");
  // A size given by the caller comes first, then the one in the document; if neither is positive,
  // the upload is refused.
  if (size <= 0) size = doc->shardSize;
  if (size <= 0) return fail("shard size is required for upload auth");
  // A continuing chunk goes through authorizeAssignment, while the start of an upload goes through
  // authorizeUpload.
  if (offset > 0) return checks.authorizeAssignment(ctx, size, std::nullopt, *doc);
  return checks.authorizeUpload(ctx, size, *doc);
}

// Takes the bytes of a p2p upload and returns JSON text: the receipt once the shard is complete,
// otherwise the count received. authorized is handed on from the caller, whereas the HTTP handler
// passes false.
Result<std::string> UploadCore::p2pUpload(const Context& ctx, std::string_view peerID,
                                          bool authorized, std::string_view meta, BytesView body,
                                          int64_t offset, bool final) {
  auto doc = decodeUploadRequest(meta);
  if (!doc) return fail(wrap(doc.error(), "invalid upload document"));
  if (!doc->dataBase64.empty()) return fail("upload document must not carry data_base64 over p2p");
  // The prefix keeps peers apart from the "ip:" names of HTTP clients in the staging area.
  const std::string owner = peerID.empty() ? "" : "peer:" + std::string(peerID);
  // A chunk that is both first and last is the whole shard, so it goes straight to the intake
  // without staging.
  if (offset <= 0 && final) {
    AcceptResult r = intake.acceptUploadWith(ctx, body, authorized, std::move(*doc));
    if (!r.ok()) return fail(r.error ? *r.error : Error("upload failed"));
    return legacysign::MinerReceiptJson(*r.receipt);
  }
  ChunkResult r =
      resumable.acceptUploadChunkWith(ctx, owner, body, offset, final, authorized, *doc);
  if (r.error) return fail(*r.error);
  if (final && r.receipt) return legacysign::MinerReceiptJson(*r.receipt);
  return json{{"received", r.received}}.dump();
}

Result<void> serveUploadService(const Context& ctx, Miner& miner, const std::string& addr,
                                const BuildInfo& build, std::shared_ptr<UploadCore> core) {
  UploadServer server(miner, build, std::move(core));
  if (auto r = server.listen(addr); !r) return r;
  // Declared after server so that it is destroyed first: its destructor waits for a callback
  // running on another thread, and server therefore still exists while stop() is at work. If ctx
  // has already ended, the callback runs right here and serve() returns an error.
  std::stop_callback onStop(ctx.stopToken(), [&server] { server.stop(); });
  return server.serve();
}

}  // namespace korvel::miner
