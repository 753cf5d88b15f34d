#pragma once
// The response side of one HTTP request as the miner's handlers see it, and the wrapper through
// which the upload route learns the status it answered.

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::miner {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers count until the status is written (explicitly or by the first body write).
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  virtual void writeHeader(int status) = 0;
  // The first write without a status answers 200.
  virtual Result<void> write(std::string_view data) = 0;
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
  ResponseWriter* unwrap() override { return &inner_; }

  // The captured status, 200 when none was written.
  int statusCode() const { return status_ == 0 ? 200 : status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace korvel::miner
