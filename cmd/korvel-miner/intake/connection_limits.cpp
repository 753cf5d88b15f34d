#include "cmd/korvel-miner/intake/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/duration_text.h"
#include "util/log.h"

namespace korvel::miner {

size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? kMaxConnections * 2 : static_cast<size_t>(lim.rlim_cur);
}

size_t connectionCapFor(size_t descriptorLimit) {
  return std::clamp<size_t>(descriptorLimit / 2, 16, kMaxConnections);
}

bool ConnectionTable::admit(const std::string& address) {
  std::lock_guard lock(mu_);
  if (open_ >= total_) return false;
  auto it = byAddress_.find(address);
  if (it != byAddress_.end() && it->second >= perAddress_) return false;
  if (it == byAddress_.end()) it = byAddress_.emplace(address, 0).first;
  ++it->second;
  ++open_;
  return true;
}

void ConnectionTable::release(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  if (--it->second == 0) byAddress_.erase(it);
  --open_;
}

size_t ConnectionTable::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void BurstLog::note(std::string_view what) {
  const auto now = std::chrono::steady_clock::now();
  std::string line;
  {
    std::lock_guard lock(mu_);
    ++since_;
    if (logged_ && now - last_ < interval_) return;
    if (!logged_ || now - last_ >= interval_ * 2) {
      // A new burst: the event itself.
      line = std::string(what);
    } else {
      line = fmt::format("{} ({} times in the last {})", what, since_,
                         durationText(std::chrono::duration_cast<std::chrono::seconds>(now - last_)));
    }
    logged_ = true;
    last_ = now;
    since_ = 0;
  }
  logLine(line);
}

}  // namespace korvel::miner
