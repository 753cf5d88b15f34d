#pragma once
// Rate-limited logging of a limit being hit: a flood is seen in the log without filling it.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace korvel {

// One log line for the first of a run of like events, then one per interval while they go on,
// each with the number seen since the line before.
class BurstLog {
 public:
  explicit BurstLog(std::chrono::steady_clock::duration interval = std::chrono::seconds(10))
      : interval_(interval) {}
  // Logs "<what>" the first time, then "<what> (<n> times in the last <d>)".
  void note(std::string_view what);

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
  size_t since_ = 0;                              // guarded by mu_
  bool logged_ = false;                           // guarded by mu_
};

}  // namespace korvel
