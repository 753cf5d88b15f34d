/*
 * Carries out one HTTP exchange per call over a pooled libcurl handle. get() and postJson() fill a
 * request and pass it to send(), which sets the limits and callbacks, performs the transfer and
 * turns the outcome into a response or an error text. The callbacks gather body, status line and
 * cancellation through one Transfer on send()'s stack. A failure before a status arrives is an
 * error; one after it is a response with bodyError set, so callers must look at both.
 */
#include "cmd/korvel-miner/chain_access/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "cmd/korvel-miner/chain_access/curl_support.h"
#include "util/duration_text.h"
#include "util/quote.h"

namespace korvel::miner {

namespace {

// What one transfer collects through the callbacks.
struct Transfer {
  const Context* ctx = nullptr;
  size_t maxBody = 0;
  std::string body;
  bool truncated = false;
  std::string statusLine;
};

// Returning less than was offered makes libcurl end the transfer with CURLE_WRITE_ERROR, which
// send() accepts when truncated is set. With maxBody 10 and 8 bytes held, a chunk of 5 adds 2 and
// stops. A body of exactly maxBody is not truncated.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The min keeps the unsigned subtraction from wrapping.
  const size_t room = t->maxBody - std::min(t->maxBody, t->body.size());
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stop reading: the rest is never taken
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each response (an interim 1xx included) starts with its own status line; keep the last.
  if (line.starts_with("HTTP/")) t->statusLine = std::string(line);
  return size * n;
}

// libcurl calls this during the transfer, and a nonzero return aborts it, so cancelling the
// context ends a running exchange.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

std::string socketErrorText(long e) {
  switch (e) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case ETIMEDOUT:
      return "connect timeout";
    case EPIPE:
      return "broken pipe";
    default:
      break;
  }
  // Zero means no socket error was recorded; the empty text lets callers choose their own wording.
  if (e == 0) return "";
  char buf[128];
  return std::string(strerror_r(static_cast<int>(e), buf, sizeof buf));
}

}  // namespace

// Gives the cause only; send() adds method and URL. The socket error is preferred where there is
// one, and libcurl's own detail is added in brackets otherwise.
std::string curlFailureText(int curlCode, long osErrno, std::string_view detail, const Context& ctx,
                            bool ctxDeadlineFirst, std::chrono::milliseconds timeout) {
  const auto code = static_cast<CURLcode>(curlCode);
  auto withDetail = [&](std::string what) {
    if (!detail.empty()) what += fmt::format(" ({})", detail);
    return what;
  };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "no such host";
    case CURLE_COULDNT_CONNECT: {
      std::string what = socketErrorText(osErrno);
      return what.empty() ? withDetail("connect failed") : what;
    }
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl has a single time limit, so the flag is what tells the context's deadline from the
      // client's own time-out.
      if (ctxDeadlineFirst) return std::string(kContextDeadlineExceeded);
      return fmt::format("timeout: no complete answer within {}", durationText(timeout));
    case CURLE_ABORTED_BY_CALLBACK:
      // The abort comes from onProgress, so the context normally knows whether it was cancelled or
      // ran out of time.
      if (auto e = ctx.err()) return e->text();
      return std::string(kContextCanceled);
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      std::string what = socketErrorText(osErrno);
      if (!what.empty()) return what;
      return code == CURLE_RECV_ERROR ? withDetail("unexpected EOF") : withDetail("write failed");
    }
    case CURLE_SSL_CONNECT_ERROR:
      return withDetail("tls handshake failed");
    case CURLE_PEER_FAILED_VERIFICATION:
      return withDetail("tls handshake failed: certificate not trusted");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return withDetail("invalid URL");
    case CURLE_WEIRD_SERVER_REPLY:
      return withDetail("malformed HTTP response");
    default:
      return withDetail(curl_easy_strerror(code));
  }
}

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), pool_(std::make_unique<CurlHandlePool>()) {
  curlGlobalInit();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request) const {
  const std::string method = request.method.empty() ? "GET" : request.method;
  auto failure = [&](std::string what) {
    return fail(fmt::format("{} {}: {}", method, quote(request.url), what));
  };
  // A context that has already ended fails here, before a handle is taken or a connection opened.
  if (auto e = ctx.err()) return failure(e->text());

  const auto lease = pool_->take();
  if (!lease) return failure("cannot create an HTTP handle");
  CURL* h = lease.get();

  // The nearer of the client's time-out and the context's deadline bounds the exchange.
  auto limit = timeout_;
  bool ctxDeadlineFirst = false;
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *d - std::chrono::steady_clock::now());
    // A passed deadline would give zero or less, and zero means no limit to libcurl, so at least 1
    // ms is set.
    if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
    // A client time-out of zero or less means none, so the context's deadline then applies however
    // far off it is.
    if (timeout_.count() <= 0 || left < limit) {
      limit = left;
      ctxDeadlineFirst = true;
    }
  }

  Transfer t;
  t.ctx = &ctx;
  t.maxBody = request.maxBody;
  // Starts empty because libcurl may fail without writing a detail text.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  // Frees the list on each way out of the function; it must live until the transfer is over, since
  // libcurl does not copy it.
  struct FreeHeaders {
    curl_slist* l;
    ~FreeHeaders() { curl_slist_free_all(l); }
  } freeHeaders{headers};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Other schemes libcurl knows, such as file, are refused. Redirects are not switched on, so a
  // 3xx answer reaches the caller as it is.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would not work in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Local addresses are reached directly even when the environment names a proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress is off by default, and onProgress would not be called without this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (limit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps the pointer without copying, so the request must stay unchanged until the
    // transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  // The buffer is local, while the handle goes back to the pool, so the handle must not keep
  // pointing at it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
    std::string what = curlFailureText(rc, osErrno, errbuf, ctx, ctxDeadlineFirst, timeout_);
    // No status means no answer at all, so the call fails. With a status, the part of the body
    // already read is kept.
    if (status == 0) return failure(std::move(what));
    HttpResponse partial;
    partial.status = status;
    partial.statusText = statusTextOf(t.statusLine, status);
    partial.body = std::move(t.body);
    partial.truncated = t.truncated;
    partial.bodyError =
        Error(fmt::format("{} {}: read body: {}", method, quote(request.url), what));
    return partial;
  }
  HttpResponse out;
  out.status = status;
  out.statusText = statusTextOf(t.statusLine, status);
  out.body = std::move(t.body);
  out.truncated = t.truncated;
  return out;
}

Result<HttpResponse> HttpClient::get(const Context& ctx, std::string url, size_t maxBody) const {
  HttpRequest r;
  r.url = std::move(url);
  r.maxBody = maxBody;
  return send(ctx, r);
}

Result<HttpResponse> HttpClient::postJson(const Context& ctx, std::string url, std::string body,
                                          size_t maxBody) const {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  r.maxBody = maxBody;
  return send(ctx, r);
}

// Fallback for answers without a reason phrase: 404 gives "404 Not Found", and a code not in the
// table gives its number alone, as 418 gives "418".
std::string standardStatusText(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 204:
      reason = "No Content";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 413:
      reason = "Request Entity Too Large";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    default:
      break;
  }
  return reason ? fmt::format("{} {}", status, reason) : fmt::format("{}", status);
}

}  // namespace korvel::miner
