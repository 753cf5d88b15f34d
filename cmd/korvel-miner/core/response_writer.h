#pragma once
// The response side of one HTTP request as the miner's handlers see it, and the wrapper through
// which the upload route learns the status it answered.

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/os_error.h"
#include "util/unique_fd.h"

namespace korvel::miner {

// A body that is an open file of a known size. onSent runs once every byte of it reached the
// connection, never after a failed or cut-off answer.
struct FileBody {
  UniqueFd fd;
  uint64_t size = 0;
  std::string path;  // for error texts
  std::function<void()> onSent;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers count until the status is written (explicitly or by the first body write).
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  virtual void writeHeader(int status) = 0;
  // The first write without a status answers 200.
  virtual Result<void> write(std::string_view data) = 0;
  // The whole body from a file. The service streams it as the client takes it; this default
  // reads it into memory and writes it.
  virtual Result<void> writeFile(FileBody body) {
    std::string data;
    data.resize_and_overwrite(body.size, [&](char* p, size_t n) {
      size_t got = 0;
      while (got < n) {
        const ssize_t r = ::pread(body.fd.get(), p + got, n - got, static_cast<off_t>(got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      return got;
    });
    if (data.size() != body.size) return fail(osError("read", body.path, EIO));
    if (auto r = write(data); !r) return r;
    if (body.onSent) body.onSent();
    return {};
  }
  // The writer this one wraps, so deadline and flush controls reach the connection; null for
  // the innermost.
  virtual ResponseWriter* unwrap() { return nullptr; }
};

class StatusCapture final : public ResponseWriter {
 public:
  explicit StatusCapture(ResponseWriter& inner) : inner_(inner) {}

  void setHeader(std::string_view name, std::string_view value) override {
    inner_.setHeader(name, value);
  }
  // Only the first code counts; every call is passed on.
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.writeHeader(status);
  }
  Result<void> write(std::string_view data) override { return inner_.write(data); }
  Result<void> writeFile(FileBody body) override { return inner_.writeFile(std::move(body)); }
  ResponseWriter* unwrap() override { return &inner_; }

  // The captured status, 200 when none was written.
  int statusCode() const { return status_ == 0 ? 200 : status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace korvel::miner
