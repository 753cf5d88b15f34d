#pragma once
// A clock for tests of retry and wait rules: time stands still except that every sleep moves
// it forward at once by the time slept, so waits of minutes take microseconds. Sleeps are
// recorded.

#include <chrono>
#include <mutex>
#include <stop_token>
#include <vector>

#include "util/clock.h"

namespace korvel::testing {

class StepClock final : public Clock {
 public:
  explicit StepClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1704067200)))
      : wall_(start), mono_(std::chrono::hours(1)) {}

  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) const override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    if (d > std::chrono::nanoseconds::zero()) {
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      mono_ += d;
    }
    return true;
  }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += d;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::chrono::nanoseconds slept() const {
    std::lock_guard lock(mu_);
    std::chrono::nanoseconds total{0};
    for (auto d : sleeps_) total += d;
    return total;
  }

 private:
  mutable std::mutex mu_;
  mutable std::chrono::system_clock::time_point wall_;
  mutable std::chrono::steady_clock::time_point mono_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace korvel::testing
