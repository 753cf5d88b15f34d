/*
 * Implements real and simulated time behind one interface. The real sleep blocks on a condition
 * variable that a stop request can interrupt. The fake one blocks until advance() moves mono_ to
 * the deadline, with mu_ guarding both times and the sleeper count.
 */
#include "util/clock.h"

#include <algorithm>
#include <stdexcept>

namespace korvel {

namespace {

// Longer waits are capped so that deadline arithmetic cannot overflow; nobody waits a century.
constexpr std::chrono::nanoseconds kMaxSleep = std::chrono::hours(24 * 365 * 100);

}  // namespace

std::chrono::system_clock::time_point RealClock::now() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point RealClock::steady() const {
  return std::chrono::steady_clock::now();
}

bool RealClock::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) const {
  // The qualified name picks the free function; unqualified, the member would be found instead.
  return korvel::sleepFor(d, std::move(stop));
}

bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  // Checked before the duration, so a requested stop gives false even for a zero wait.
  if (stop.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Only the stop request notifies cv; the wait ends at the deadline or on stop.
  const auto deadline = std::chrono::steady_clock::now() + std::min(d, kMaxSleep);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : wall_(start), mono_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steady() const {
  std::lock_guard lock(mu_);
  return mono_;
}

bool FakeClock::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  const auto deadline = mono_ + std::min(d, kMaxSleep);
  ++sleepers_;
  // Sleepers and waitForSleepers share changed_, so each wakeup must reach all waiters, which
  // recheck their own condition.
  changed_.notify_all();  // waitForSleepers
  // A 5 s sleep survives advance(3 s) and ends once another 2 s are added.
  const bool due = changed_.wait(lock, stop, [&] { return mono_ >= deadline; });
  --sleepers_;
  return due && !stop.stop_requested();
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  // Refusing negative steps keeps mono_ from running backwards.
  if (d < std::chrono::nanoseconds::zero())
    throw std::invalid_argument("FakeClock: negative advance");
  {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += d;
  }
  changed_.notify_all();
}

void FakeClock::set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  // No notification is needed, because sleep deadlines are measured on mono_ alone.
  wall_ = t;
}

size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::waitForSleepers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace korvel
