#pragma once
// Sweeps of abandoned partial files (atomic-write partials, staging files and their owner
// files) by age. The all-ages sweep at construction is cleanupPartialShards (partial_files.h).
// Files are judged by their last modification, so a staging file that still receives chunks
// stays. Directories are never removed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::miner {

struct StaleSweep {
  size_t files = 0;
  uint64_t bytes = 0;
};

// Removes the partial files under dir not modified after now - maxAge. A file whose metadata
// cannot be read is passed over; a removal failure other than absence, or an unreadable
// directory, stops the sweep with that error.
Result<size_t> cleanupStalePartialShards(const std::string& dir, std::chrono::nanoseconds maxAge,
                                         std::chrono::system_clock::time_point now);

// Every interval (the first one interval after the start) runs cleanupStalePartialShards and
// logs "stale partial cleanup: %v" or "removed %d stale partial shard file(s)". Returns when
// ctx ends; a non-positive interval returns at once.
void cleanupPartialsLoop(const Context& ctx, const std::string& dir,
                         std::chrono::nanoseconds maxAge, std::chrono::nanoseconds interval,
                         const Clock& clock = systemClock());

// Removes the partial files under dir at least maxAge old, counting files and bytes. A file
// that cannot be removed (for a reason other than absence) is passed over and not counted; an
// unreadable directory stops the walk with its error.
Result<StaleSweep> removeStalePartials(const std::string& dir, std::chrono::nanoseconds maxAge,
                                       std::chrono::system_clock::time_point now);

}  // namespace korvel::miner
