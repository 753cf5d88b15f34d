/*
 * Deletes the shard files of finished deals in repeated passes and decides when the run is over. A
 * pass lists the pending tasks and then the expired ones, reads the chain's own tasks for each
 * non-empty listing, and hands both to processDeleteTask. The loop adds up the pass reports and
 * ends on a long enough idle time, too many failed or stalled passes, or an ended context. It
 * takes the pass as a function, so its rules do not depend on a miner or a network.
 */
#include "cmd/korvel-miner/repair/cleanup_only.h"

#include <optional>
#include <stdexcept>

#include "cmd/korvel-miner/repair/delete_tasks.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace korvel::miner {

namespace {

// The chain's tasks of the status, read only when the listing holds any.
Result<std::optional<ChainDeleteTasks>> chainTasksFor(const Context& ctx, const Miner& miner,
                                                      const std::vector<DeleteTaskView>& listed,
                                                      std::string_view status) {
  // An empty optional is a success without a chain query, kept apart from a failed read.
  if (listed.empty()) return std::optional<ChainDeleteTasks>();
  return fetchChainDeleteTasks(ctx, miner, status);
}

// The pointer looks into the caller's optional, which must outlive its use.
const ChainDeleteTasks* orNull(const std::optional<ChainDeleteTasks>& tasks) {
  return tasks ? &*tasks : nullptr;
}

}  // namespace

std::string cleanupStatusLine(const CleanupReport& r) {
  try {
    JsonWriter w;
    w.beginObject();
    w.key("pending").int64(r.pending);
    w.key("completed").int64(r.completed);
    w.key("expired").int64(r.expired);
    w.key("removed").int64(r.removed);
    w.key("failed").int64(r.failed);
    w.key("left").int64(r.left);
    w.endObject();
    return "cleanup-status: " + w.take();
  } catch (const std::logic_error&) {
    // The line keeps its prefix and a valid JSON object even when the writer throws.
    return "cleanup-status: {}";
  }
}

CleanupPassResult cleanupPass(const Context& ctx, Miner& miner) {
  CleanupPassResult out;
  CleanupReport& r = out.report;

  auto pending = fetchDeleteTasks(ctx, miner, "pending");
  // Failures before the first task return an empty report; later ones return out with the counts
  // so far.
  if (!pending) return {{}, wrap(pending.error(), "list pending delete tasks")};
  auto pendingOnChain = chainTasksFor(ctx, miner, *pending, "pending");
  if (!pendingOnChain) return {{}, wrap(pendingOnChain.error(), "list pending delete tasks")};
  r.pending = static_cast<int64_t>(pending->size());
  for (const auto& t : *pending) {
    if (auto e = ctx.err()) {
      // The early return skips the sum after the loop, so left is set here: 3 listed and 1
      // completed leaves 2.
      r.left = r.pending - r.completed;
      out.error = *e;
      return out;
    }
    auto done = processDeleteTask(ctx, miner, true, t, orNull(*pendingOnChain));
    if (done.error) {
      // One failing task does not end the pass; it stays within left, as only completed tasks are
      // subtracted.
      ++r.failed;
      logf("cleanup task {}: {}", t.taskId, done.error->text());
    } else {
      ++r.completed;
    }
  }
  r.left = r.pending - r.completed;

  auto expired = fetchDeleteTasks(ctx, miner, "expired");
  if (!expired) {
    out.error = wrap(expired.error(), "list expired delete tasks");
    return out;
  }
  auto expiredOnChain = chainTasksFor(ctx, miner, *expired, "expired");
  if (!expiredOnChain) {
    out.error = wrap(expiredOnChain.error(), "list expired delete tasks");
    return out;
  }
  r.expired = static_cast<int64_t>(expired->size());
  for (const auto& t : *expired) {
    if (auto e = ctx.err()) {
      out.error = *e;
      return out;
    }
    // Past its deadline the chain takes no confirmation: the file only goes locally.
    auto done = processDeleteTask(ctx, miner, false, t, orNull(*expiredOnChain));
    if (done.error) {
      ++r.failed;
      // A task without error whose file was already gone adds to neither count, so it is not taken
      // for progress.
      logf("cleanup expired task {}: {}", t.taskId, done.error->text());
    } else if (done.removed) {
      ++r.removed;
    }
  }
  return out;
}

Result<void> runCleanupPasses(const Context& ctx, const Clock& clock, std::chrono::nanoseconds idle,
                              const CleanupPassFn& pass) {
  int failedInARow = 0;
  int stalled = 0;
  // No real mark is negative, so the first pass with work never counts as stalled. Thirty stalled
  // passes therefore need 31 passes without progress.
  int64_t lastMark = -1;
  int64_t completed = 0, removed = 0, failed = 0;
  std::optional<std::chrono::steady_clock::time_point> idleSince;
  while (true) {
    const CleanupPassResult res = pass(ctx);
    // Tested before the result, so an error caused by the interrupt is not counted as a failed
    // pass.
    if (ctx.done()) return {};
    if (res.error) {
      logf("cleanup pass failed: {}", res.error->text());
      if (++failedInARow >= kCleanupMaxFailedPasses) {
        return fail(wrapf(*res.error, "delete-task board stayed unreadable for {} passes",
                          kCleanupMaxFailedPasses));
      }
      // An unreadable board does not show that there is no work, so the idle time starts again.
      idleSince.reset();
    } else {
      const CleanupReport& r = res.report;
      logLine(cleanupStatusLine(r));
      completed += r.completed;
      removed += r.removed;
      failed += r.failed;
      failedInARow = 0;
      // Expired tasks that are merely listed are not work: only a removal among them keeps the run
      // going.
      if (r.left != 0 || r.removed != 0) {
        // Progress is measured by what went, so tasks that fail on every pass end the run.
        const int64_t mark = completed + removed;
        stalled = mark == lastMark ? stalled + 1 : 0;
        if (stalled >= kCleanupMaxStalledPasses) {
          return failf("no shard was removed for {} passes; {} pending task(s) remain",
                       kCleanupMaxStalledPasses, r.left);
        }
        lastMark = mark;
        idleSince.reset();
      } else {
        if (!idleSince) idleSince = clock.steady();
        // With an idle time of 20 s and pauses of 2 s, the eleventh idle pass ends the run; with 0
        // the first does.
        if (clock.steady() - *idleSince >= idle) break;
        stalled = 0;
      }
    }
    // A sleep cut short by the context ends the run without an error and without the final line.
    if (!ctx.sleep(clock, kCleanupPause)) return {};
  }
  logf("cleanup-done: completed={} removed={} failed={}", completed, removed, failed);
  return {};
}

Result<void> runCleanupOnly(const Context& ctx, Miner& miner, std::chrono::nanoseconds idle) {
  if (idle < std::chrono::nanoseconds::zero()) idle = std::chrono::nanoseconds::zero();
  logf("cleanup-only: removing shards of finished deals for {} from {}", miner.address(),
       miner.shardDir());
  return runCleanupPasses(ctx, miner.clock(), idle,
                          [&miner](const Context& c) { return cleanupPass(c, miner); });
}

}  // namespace korvel::miner
