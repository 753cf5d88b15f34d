/*
 * Keeps libcurl easy handles for reuse: take() lends an idle or new one, and the lease's end hands
 * it to give(), which stores or frees it.
 */
#include "cmd/korvel-miner/chain_access/curl_support.h"

#include <curl/curl.h>

#include "cmd/korvel-miner/chain_access/http_client.h"

namespace korvel::miner {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHandlePool::~CurlHandlePool() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

CurlHandlePool::Lease CurlHandlePool::take() {
  CURL* h = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      h = idle_.back();
      idle_.pop_back();
    }
  }
  if (h == nullptr) return Lease(this, curl_easy_init());
  // Clears the last transfer's options but keeps the handle's live connections.
  curl_easy_reset(h);
  return Lease(this, h);
}

void CurlHandlePool::give(CURL* h) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(h);
      return;
    }
  }
  // Reached when the pool is full; freeing happens outside the lock.
  curl_easy_cleanup(h);
}

std::string statusTextOf(std::string_view line, long status) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const size_t sp = line.find(' ');
  if (sp != std::string_view::npos) {
    const std::string_view rest = line.substr(sp + 1);
    // "HTTP/2 404" leaves just "404" here, so the standard text is used.
    if (rest.find(' ') != std::string_view::npos) return std::string(rest);
  }
  return standardStatusText(status);
}

}  // namespace korvel::miner
