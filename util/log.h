#pragma once
// The process logger: one line per message on standard error, prefixed with the local date
// and time ("2024/01/31 13:05:09 message"). No levels: warnings start with "WARN: " or
// "WARNING: " in the message itself. Safe to call from any thread.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace korvel {

// Logs message as one line; a trailing line feed is not doubled.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Receives every full line (prefix included, without the final line feed).
using LogSink = std::function<void(std::string_view line)>;

// Routes lines to sink instead of standard error (null restores standard error); returns the
// sink it replaced. Meant for tests; LogCapture is the usual way.
LogSink setLogSink(LogSink sink);

// While alive, collects the lines logged by any thread instead of writing them out.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Full lines, with the date and time prefix.
  std::vector<std::string> lines() const;
  // The messages alone, prefix removed.
  std::vector<std::string> messages() const;
  // Does some message contain text?
  bool contains(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

// The length of the "YYYY/MM/DD HH:MM:SS " prefix.
constexpr size_t kLogPrefixSize = 20;

}  // namespace korvel
