/*
 * Derives child contexts with tighter deadlines and turns the stop token and deadline into errors.
 * The stop is tested first, so a context that is both canceled and expired reports the
 * cancellation.
 */
#include "util/context.h"

#include <algorithm>

namespace korvel {

const Clock& systemClock() {
  static const RealClock clock;
  return clock;
}

Context Context::withTimeout(std::chrono::nanoseconds d) const {
  Context child = *this;
  const Deadline at = std::chrono::steady_clock::now() + d;
  // A child can shorten the deadline but not extend it: 10s asked under a parent with 3s left
  // still ends in 3s.
  child.deadline_ = deadline_ ? std::min(*deadline_, at) : at;
  return child;
}

bool Context::expired() const {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

std::optional<Error> Context::err() const {
  if (canceled()) return Error(std::string(kContextCanceled));
  if (expired()) return Error(std::string(kContextDeadlineExceeded));
  return std::nullopt;
}

Result<void> Context::sleep(const Clock& clock, std::chrono::nanoseconds d) const {
  if (auto e = err()) return fail(*e);
  bool cut = false;
  if (deadline_) {
    const auto left = *deadline_ - std::chrono::steady_clock::now();
    // The wait is trimmed to the time left. Sleeping 10s with 3s left waits 3s, and cut then turns
    // the completed sleep into a deadline error.
    if (left < d) {
      d = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
      cut = true;
    }
  }
  if (!clock.sleepFor(d, stop_)) return fail(std::string(kContextCanceled));
  if (cut) return fail(std::string(kContextDeadlineExceeded));
  return {};
}

}  // namespace korvel
