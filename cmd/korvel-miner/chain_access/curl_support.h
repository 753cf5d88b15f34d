#pragma once
// libcurl pieces every HTTP client of the daemon shares: one global initialisation, a pool of
// easy handles (each keeps its own live connections, so reuse keeps connections warm) and the
// status text of an answer's status line.

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::miner {

void curlGlobalInit();

class CurlHandlePool {
 public:
  explicit CurlHandlePool(size_t maxIdle = 16) : maxIdle_(maxIdle) {}
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool&) = delete;
  CurlHandlePool& operator=(const CurlHandlePool&) = delete;

  // One handle for one transfer, reset to defaults; back to the pool when the lease ends.
  class Lease {
   public:
    Lease(CurlHandlePool* pool, CURL* handle) : pool_(pool), handle_(handle) {}
    Lease(Lease&& o) noexcept
        : pool_(std::exchange(o.pool_, nullptr)), handle_(std::exchange(o.handle_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (handle_ != nullptr) pool_->give(handle_);
    }
    CURL* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

   private:
    CurlHandlePool* pool_;
    CURL* handle_;
  };

  // A null lease when libcurl cannot make a handle.
  Lease take();

 private:
  void give(CURL* handle);

  size_t maxIdle_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// "HTTP/1.1 404 Not Found\r\n" -> "404 Not Found"; a line without a reason phrase (HTTP/2)
// gives the standard text of the code.
std::string statusTextOf(std::string_view statusLine, long status);

}  // namespace korvel::miner
