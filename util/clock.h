#pragma once
// The clock seam. Loops take a Clock so tests can drive time with a FakeClock; every
// sleep can be interrupted through a stop token.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace korvel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for deadlines and elapsed times.
  virtual std::chrono::steady_clock::time_point steady() const = 0;
  // Waits d (no wait when d <= 0); false when stop was requested before or during the wait.
  virtual bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) const = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady() const override;
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) const override;
};

// Real-time interruptible sleep; wakes promptly on stop.
bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop);

// Time stands still until a test sets or advances it. Sleepers wake when advance() takes
// the monotonic time past their deadline, or on stop.
class FakeClock final : public Clock {
 public:
  // 2024-01-01T00:00:00Z unless told otherwise.
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1704067200)));

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady() const override;
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) const override;

  // Moves wall and monotonic time forward by d (d >= 0) and wakes due sleepers.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall time only; the monotonic time never goes back.
  void set(std::chrono::system_clock::time_point t);

  // Threads currently inside sleepFor.
  size_t sleepers() const;
  // Waits (in real time, up to timeout) until at least n threads sleep; false on timeout.
  bool waitForSleepers(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
  mutable size_t sleepers_ = 0;
};

}  // namespace korvel
