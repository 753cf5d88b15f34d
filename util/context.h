#pragma once
// The cancellation and deadline that work runs under: the root stop token of the process,
// optionally narrowed by a deadline. Every network call and every wait takes one, so a signal
// ends them all.

#include <chrono>
#include <optional>
#include <stop_token>

#include "util/clock.h"
#include "util/error.h"

namespace korvel {

// The real clock, for whoever is given none.
const Clock& systemClock();

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Never ends.
  Context() = default;
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}

  // A child that also ends d after now (real monotonic time), or at this context's deadline if
  // that comes first.
  Context withTimeout(std::chrono::nanoseconds d) const;

  const std::stop_token& stopToken() const { return stop_; }
  std::optional<Deadline> deadline() const { return deadline_; }

  bool canceled() const { return stop_.stop_requested(); }
  bool expired() const;
  bool done() const { return canceled() || expired(); }
  // "context canceled" or "context deadline exceeded"; none while the context runs.
  std::optional<Error> err() const;

  // Waits d on clock. Fails with err() when the context ends first.
  Result<void> sleep(const Clock& clock, std::chrono::nanoseconds d) const;

 private:
  std::stop_token stop_;
  std::optional<Deadline> deadline_;
};

}  // namespace korvel
