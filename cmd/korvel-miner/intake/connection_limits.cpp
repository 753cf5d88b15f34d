/*
 * Raises the process's open-file limit and turns a descriptor count into a connection cap.
 */
#include "cmd/korvel-miner/intake/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace korvel::miner {

size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // Updated only on success, so a refused raise still reports the old soft limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // Unlimited becomes 32768, which connectionCapFor halves to exactly kMaxConnections, 16384.
  return lim.rlim_cur == RLIM_INFINITY ? kMaxConnections * 2 : static_cast<size_t>(lim.rlim_cur);
}

size_t connectionCapFor(size_t descriptorLimit) {
  return std::clamp<size_t>(descriptorLimit / 2, 16, kMaxConnections);
}

}  // namespace korvel::miner
