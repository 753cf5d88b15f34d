#pragma once
// The daemon's HTTP client (gateway, chain node): libcurl with connection reuse, one overall
// time-out per client, a cap on every answer body, and one mapping of transport failures to
// texts that say what happened ("connection refused", "timeout", "EOF", "no such host"),
// because the retry rules read error texts.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace korvel::miner {

class CurlHandlePool;

inline constexpr size_t kOneMiB = 1 << 20;
inline constexpr size_t kEightMiB = 8 << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes of the answer body read at most; the rest is never read and is no error.
  size_t maxBody = kOneMiB;
};

struct HttpResponse {
  long status = 0;
  // The status line after the protocol: code and reason ("404 Not Found").
  std::string statusText;
  std::string body;
  bool truncated = false;
  // The body broke off after the status had arrived.
  std::optional<Error> bodyError;
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // One exchange. A failure before the status line (refused, unresolvable, timed out,
  // cancelled) is the error; a failure inside the body is HttpResponse::bodyError.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& request) const;

  Result<HttpResponse> get(const Context& ctx, std::string url, size_t maxBody) const;
  Result<HttpResponse> postJson(const Context& ctx, std::string url, std::string body,
                                size_t maxBody) const;

 private:
  std::chrono::milliseconds timeout_;
  std::unique_ptr<CurlHandlePool> pool_;
};

// The one naming of a libcurl failure (curlCode is a CURLcode, osErrno its CURLINFO_OS_ERRNO):
// "connection refused", "timeout: …", "EOF", "no such host", "context canceled", … Every client
// of the daemon that drives libcurl itself names its failures with this.
std::string curlFailureText(int curlCode, long osErrno, std::string_view detail, const Context& ctx,
                            bool contextDeadlineFirst, std::chrono::milliseconds timeout);

// "404 Not Found" for 404; the code alone for codes without a standard reason.
std::string standardStatusText(long status);

}  // namespace korvel::miner
