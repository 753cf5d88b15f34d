/*
 * Turns a log call into a LogRecord and hands it to a sink. Debug, Info and Error all go to log,
 * which puts the logger's own pairs first, adds the call's pairs as text and passes the record on.
 * Copies and children made by With share one sink.
 */
#pragma once
// The chain's logger: a message with ordered key/value pairs, and child loggers that carry
// pairs of their own (With("module", "x/storage")).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"

namespace korvel::chain {

enum class LogLevel { Debug, Info, Error };

struct LogRecord {
  LogLevel level = LogLevel::Info;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // the logger's own pairs first
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogRecord record) = 0;
};

// Keeps every record; safe from several threads.
class MemoryLogSink final : public LogSink {
 public:
  void write(LogRecord record) override;
  std::vector<LogRecord> records() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

// Picks the text form at compile time. String literals arrive as char arrays and take the
// string_view branch; a null char pointer must not be passed. It stands outside Logger because
// there the name Error means the method, not the error type.
template <class T>
std::string logValue(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v.text();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return fmt::format("{}", v);
  }
}

class Logger {
 public:
  Logger() = default;  // discards everything
  explicit Logger(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

  Logger With(std::string key, std::string value) const;

  // Pairs follow the message: Info("swept", "count", 3, "err", err).
  template <class... KV>
  void Debug(std::string_view message, const KV&... kv) const {
    log(LogLevel::Debug, message, kv...);
  }
  template <class... KV>
  void Info(std::string_view message, const KV&... kv) const {
    log(LogLevel::Info, message, kv...);
  }
  template <class... KV>
  void Error(std::string_view message, const KV&... kv) const {
    log(LogLevel::Error, message, kv...);
  }

 private:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  template <class... KV>
  void log(LogLevel level, std::string_view message, const KV&... kv) const {
    // An odd number of arguments, such as a key with no value, fails to compile.
    static_assert(sizeof...(KV) % 2 == 0, "log pairs come as key, value");
    // Leaves before any value is formatted, so a logger without a sink costs little.
    if (!sink_) return;
    LogRecord r{level, std::string(message), fields_ ? *fields_ : Fields{}};
    addPairs(r.fields, kv...);
    sink_->write(std::move(r));
  }

  static void addPairs(Fields&) {}
  // Takes two arguments at a time until the empty overload ends the recursion: "count", 3, "ok",
  // true becomes count=3, then ok=true.
  template <class K, class V, class... Rest>
  static void addPairs(Fields& out, const K& k, const V& v, const Rest&... rest) {
    out.emplace_back(logValue(k), logValue(v));
    addPairs(out, rest...);
  }

  std::shared_ptr<LogSink> sink_;
  // Null until With adds a pair. The list is const because several loggers may point to it.
  std::shared_ptr<const Fields> fields_;
};

}  // namespace korvel::chain
