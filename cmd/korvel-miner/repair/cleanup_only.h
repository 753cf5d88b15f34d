#pragma once
// The clean-up-only mode: the delete-task work in quick passes until this miner's board stays
// empty for the idle time, one status line per pass, then a verdict. Nothing else of the daemon
// runs beside it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/miner.h"
#include "util/clock.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr auto kCleanupPause = std::chrono::seconds(2);
inline constexpr int kCleanupMaxFailedPasses = 10;
inline constexpr int kCleanupMaxStalledPasses = 30;

// What one pass saw and did.
struct CleanupReport {
  int64_t pending = 0;    // pending tasks listed
  int64_t completed = 0;  // pending tasks handled and confirmed
  int64_t expired = 0;    // expired tasks listed
  int64_t removed = 0;    // expired tasks whose shard file was deleted
  int64_t failed = 0;     // tasks of either list whose handling failed
  int64_t left = 0;       // pending - completed
};

// "cleanup-status: " and the report's compact JSON.
std::string cleanupStatusLine(const CleanupReport& r);

// Pending tasks handled and confirmed, then expired tasks removed without confirmation. The
// report comes with an error too when the pass was cut short.
struct CleanupPassResult {
  CleanupReport report;
  std::optional<Error> error;
};
CleanupPassResult cleanupPass(const Context& ctx, Miner& miner);

// The run's rules over any pass: a 2-second pause between passes on clock, done once the board
// stayed without work for idle, failed after 10 unreadable passes in a row or 30 passes without
// progress; an ended ctx is no error.
using CleanupPassFn = std::function<CleanupPassResult(const Context&)>;
Result<void> runCleanupPasses(const Context& ctx, const Clock& clock, std::chrono::nanoseconds idle,
                              const CleanupPassFn& pass);

// The whole mode over the miner's store, on the miner's clock; a negative idle time counts as 0.
Result<void> runCleanupOnly(const Context& ctx, Miner& miner, std::chrono::nanoseconds idle);

}  // namespace korvel::miner
