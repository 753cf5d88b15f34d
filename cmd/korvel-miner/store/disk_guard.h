#pragma once
// The disk guard: keeps a reserve of free space on the data volume while the daemon runs. A
// watcher re-reads the free space and sets a low state with hysteresis; uploads refuse while
// low and reserve each shard's bytes before writing so that concurrent uploads cannot together
// eat into the reserve. Lock-free: every mutable field is an atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::miner {

using FreeSpaceReader = std::function<Result<uint64_t>(const std::string& path)>;

// Block size times the blocks available to unprivileged users of the file system holding path;
// the largest 64-bit value when the product does not fit.
Result<uint64_t> diskFreeBytes(const std::string& path);
// The same with the file system's total blocks.
Result<uint64_t> diskTotalBytes(const std::string& path);
// Block size times blocks, saturating at the 64-bit maximum.
uint64_t blocksToBytes(uint64_t blockSize, uint64_t blocks);

// What tryReserve hands back. The bytes go back on release() or, at the latest, when the
// reservation is destroyed, so every way out of a write gives them back once.
class DiskReservation {
 public:
  DiskReservation(std::function<void()> release, bool accepted)
      : release_(std::move(release)), accepted_(accepted) {}
  DiskReservation(DiskReservation&& o) noexcept
      : release_(std::exchange(o.release_, nullptr)), accepted_(o.accepted_) {}
  DiskReservation& operator=(DiskReservation&& o) noexcept {
    if (this != &o) {
      release();
      release_ = std::exchange(o.release_, nullptr);
      accepted_ = o.accepted_;
    }
    return *this;
  }
  DiskReservation(const DiskReservation&) = delete;
  DiskReservation& operator=(const DiskReservation&) = delete;
  ~DiskReservation() { release(); }

  bool accepted() const { return accepted_; }
  // Only the first call gives the bytes back.
  void release() {
    if (auto f = std::exchange(release_, nullptr)) f();
  }

 private:
  std::function<void()> release_;
  bool accepted_ = true;
};

class DiskGuard {
 public:
  // reserve is never 0 for a guard that exists.
  DiskGuard(std::string dir, uint64_t reserve, FreeSpaceReader readFree);

  const std::string& dir() const { return dir_; }
  uint64_t free() const { return free_.load(); }
  bool low() const { return low_.load(); }
  uint64_t reserve() const { return reserve_; }
  uint64_t inflight() const { return inflight_.load(); }

  // Reads the free space now; refuses when free − in-flight − reserve is below n. A failed read
  // accepts (an upload is never blocked by a broken statistics call).
  DiskReservation tryReserve(uint64_t n);

  struct Sample {
    bool low = false;
    bool changed = false;
    std::optional<Error> error;
  };
  // One read and state update: low under the reserve, back only at 110 % of it.
  Sample sample();

  // One check now, then one per interval until ctx ends. Nothing to do for a non-positive
  // interval.
  void watch(const Context& ctx, std::chrono::nanoseconds interval, const Clock& clock);

 private:
  // One check of the watcher; nextWarning is kept between checks.
  void check(const Clock& clock, std::optional<std::chrono::steady_clock::time_point>& nextWarning);

  const std::string dir_;
  const uint64_t reserve_;
  const FreeSpaceReader readFree_;
  std::atomic<bool> low_{false};
  std::atomic<uint64_t> free_{0};
  std::atomic<uint64_t> inflight_{0};
};

// The operations as the upload paths call them on a miner that may have no guard.
inline uint64_t diskFree(const DiskGuard* g) { return g ? g->free() : 0; }
inline bool diskLow(const DiskGuard* g) { return g ? g->low() : false; }
inline uint64_t diskReserve(const DiskGuard* g) { return g ? g->reserve() : 0; }
DiskReservation tryReserve(DiskGuard* g, uint64_t n);

}  // namespace korvel::miner
