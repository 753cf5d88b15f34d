/*
 * Counts each event under the lock, decides there whether a line is due, and logs after releasing
 * it.
 */
#include "util/burst_log.h"

#include <string>

#include <fmt/format.h>

#include "util/duration_text.h"
#include "util/log.h"

namespace korvel {

void BurstLog::note(std::string_view what) {
  const auto now = std::chrono::steady_clock::now();
  std::string line;
  {
    std::lock_guard lock(mu_);
    ++since_;
    if (logged_ && now - last_ < interval_) return;
    // With a 10 s interval and a line at 0 s, events at 4 s and 12 s give one line counting 2.
    if (!logged_ || now - last_ >= interval_ * 2) {
      // A new burst: the event itself.
      line = std::string(what);
    } else {
      line =
          fmt::format("{} ({} times in the last {})", what, since_,
                      durationText(std::chrono::duration_cast<std::chrono::seconds>(now - last_)));
    }
    logged_ = true;
    last_ = now;
    since_ = 0;
  }
  logLine(line);
}

}  // namespace korvel
