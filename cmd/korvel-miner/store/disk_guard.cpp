/*
 * Keeps writes from eating into a reserve of free space on the data volume. Admission and
 * monitoring are separate paths: a reservation reads the free space anew and subtracts bytes
 * already promised to others, while the periodic watch keeps a low flag and logs its changes. The
 * two share the last free figure read, but a reservation does not consult the flag. The shared
 * numbers are updated without a lock.
 */
#include "cmd/korvel-miner/store/disk_guard.h"

#include <sys/statvfs.h>
#include <cerrno>
#include <limits>

#include "util/float_text.h"
#include "util/log.h"
#include "util/os_error.h"

namespace korvel::miner {

namespace {

constexpr auto kRepeatWarning = std::chrono::minutes(10);

// The empty callback keeps a release from subtracting bytes that were never added to inflight_.
DiskReservation nothingReserved(bool accepted) {
  return {[] {}, accepted};
}

// Decimal gigabytes, so a reserve of 1 GiB shows as 1.1.
std::string gb(uint64_t bytes) { return fixedText(static_cast<double>(bytes) / 1e9, 1); }

Result<struct statvfs> statFs(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(osError("statfs", path, errno));
  return st;
}

}  // namespace

// Saturates on overflow; a wrapped product could make a huge volume look almost full.
uint64_t blocksToBytes(uint64_t blockSize, uint64_t blocks) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(blockSize, blocks, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

Result<uint64_t> diskFreeBytes(const std::string& path) {
  auto st = statFs(path);
  if (!st) return fail(st.error());
  // f_bavail leaves out blocks held back for privileged users, and both counts are in units of
  // f_frsize, not f_bsize.
  return blocksToBytes(st->f_frsize, st->f_bavail);
}

Result<uint64_t> diskTotalBytes(const std::string& path) {
  auto st = statFs(path);
  if (!st) return fail(st.error());
  return blocksToBytes(st->f_frsize, st->f_blocks);
}

DiskGuard::DiskGuard(std::string dir, uint64_t reserve, FreeSpaceReader readFree)
    : dir_(std::move(dir)), reserve_(reserve), readFree_(std::move(readFree)) {}

// With 100 free, 30 held and a reserve of 20, a request for 50 passes and 51 is refused. A failed
// read of the free space accepts the request uncounted.
DiskReservation DiskGuard::tryReserve(uint64_t n) {
  if (n == 0) return nothingReserved(true);
  auto freeNow = readFree_(dir_);
  if (!freeNow) return nothingReserved(true);
  const uint64_t fr = *freeNow;
  free_.store(fr);
  uint64_t held = inflight_.load();
  for (;;) {
    // Ordered so that no step wraps.
    if (fr < held) return nothingReserved(false);
    const uint64_t room = fr - held;
    if (room < reserve_) return nothingReserved(false);
    if (room - reserve_ < n) return nothingReserved(false);
    // The checks above ensure held + n is at most fr, so the sum cannot wrap.
    if (inflight_.compare_exchange_weak(held, held + n)) break;
    // held now carries the newer value: test again against the same read.
  }
  // The callback uses this guard, so the guard must outlive the reservation.
  return DiskReservation([this, n] { inflight_.fetch_sub(n); }, true);
}

DiskGuard::Sample DiskGuard::sample() {
  auto fr = readFree_(dir_);
  if (!fr) return {low_.load(), false, fr.error()};
  free_.store(*fr);
  const bool was = low_.load();
  // Leaving the low state takes a tenth more than entering it, which stops flapping at the edge:
  // with a reserve of 10 GB it starts below 10 and ends at 11.
  const bool now = reserve_ != 0 && (*fr < reserve_ || (was && *fr < reserve_ + reserve_ / 10));
  low_.store(now);
  return {now, now != was, std::nullopt};
}

void DiskGuard::check(const Clock& clock,
                      std::optional<std::chrono::steady_clock::time_point>& nextWarning) {
  const Sample s = sample();
  if (s.error) {
    logf("disk watch: read free space for {}: {} (keeping the last known state)", dir_,
         s.error->text());
    return;
  }
  const auto now = clock.steady();
  if (s.low && s.changed) {
    logf(
        "WARNING: data volume {} is nearly full: {} GB free, reserve {} GB; rejecting new shard "
        "uploads until space is freed (proving keeps running)",
        dir_, gb(free()), gb(reserve_));
    nextWarning = now + kRepeatWarning;
  } else if (s.low) {
    // No time is set if another sample() call already took the change to low; the warning then
    // goes out at once.
    if (!nextWarning || now > *nextWarning) {
      logf(
          "WARNING: data volume {} is still nearly full: {} GB free, reserve {} GB; shard "
          "uploads are still rejected",
          dir_, gb(free()), gb(reserve_));
      nextWarning = now + kRepeatWarning;
    }
  } else if (s.changed) {
    logf(
        "disk watch: data volume {} recovered: {} GB free (reserve {} GB); accepting shard "
        "uploads again",
        dir_, gb(free()), gb(reserve_));
    nextWarning.reset();
  }
}

void DiskGuard::watch(const Context& ctx, std::chrono::nanoseconds interval, const Clock& clock) {
  // A zero interval must not get through: the catch-up loop below would never end.
  if (interval <= std::chrono::nanoseconds::zero() || reserve_ == 0) return;
  std::optional<std::chrono::steady_clock::time_point> nextWarning;
  check(clock, nextWarning);
  // A fixed-rate ticker: ticks missed during a slow check are dropped, not queued.
  auto next = clock.steady() + interval;
  for (;;) {
    if (!ctx.sleep(clock, next - clock.steady())) return;
    check(clock, nextWarning);
    const auto now = clock.steady();
    // With a 10 s interval, a check begun at 10 and done at 35 moves next past 20 and 30 to 40.
    next += interval;
    while (next <= now) next += interval;
  }
}

// Lets callers without a guard use the same call; everything is accepted.
DiskReservation tryReserve(DiskGuard* g, uint64_t n) {
  if (g == nullptr) return nothingReserved(true);
  return g->tryReserve(n);
}

}  // namespace korvel::miner
