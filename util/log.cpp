#include "util/log.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace korvel {

namespace {

// The logger's state: one of the two process-wide globals.
struct Logger {
  std::mutex mu;
  LogSink sink;
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

std::string timePrefix() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void writeAllStderr(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// The sink runs under the logger mutex, so once setLogSink returns no thread is still inside
// the old sink; a sink must not log.
void logLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = timePrefix();
  line.append(message);
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (l.sink) {
    l.sink(line);
    return;
  }
  line.push_back('\n');
  writeAllStderr(line);
}

LogSink setLogSink(LogSink sink) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  return std::exchange(l.sink, std::move(sink));
}

LogCapture::LogCapture() {
  previous_ = setLogSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { setLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out = lines();
  for (auto& line : out) line.erase(0, std::min(line.size(), kLogPrefixSize));
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return std::string_view(line).substr(std::min(line.size(), kLogPrefixSize)).find(text) !=
           std::string_view::npos;
  });
}

}  // namespace korvel
