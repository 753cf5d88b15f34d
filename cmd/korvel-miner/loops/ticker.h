#pragma once
// A fixed-rate ticker for the daemon's background loops.

#include <chrono>
#include <functional>

#include "cmd/korvel-miner/core/context.h"
#include "util/clock.h"

namespace korvel::miner {

// Runs tick once per interval, the first time one interval from now, until ctx ends. Like a
// ticker with room for one pending tick: after a slow tick the next runs at once, and ticks
// beyond that one are dropped, not queued.
void everyInterval(const Context& ctx, const Clock& clock, std::chrono::nanoseconds interval,
                   const std::function<void()>& tick);

}  // namespace korvel::miner
