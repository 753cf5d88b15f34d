/*
 * One thread fills the buffer and publishes its progress in progress_, while one hasher follows
 * that mark. The queued job and finish() both exchange claimed_, and whichever comes first runs
 * hashAll(). The release stores pair with the acquire load there, so bytes written before a call
 * are visible to the hasher.
 */
#include "p2pnet/hash_behind.h"

#include <utility>

namespace korvel::p2pnet {

HashBehind::HashBehind(const uint8_t* data, std::function<void(BytesView)> update)
    : data_(data), update_(std::move(update)) {}

void HashBehind::start(std::shared_ptr<const void> owner, WorkerPool& helpers) {
  // A job that runs only after the end finds the hashing claimed, or abandoned.
  helpers.post([this, owner = std::move(owner)] {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    hashAll();
    hashed_.store(true, std::memory_order_release);
    hashed_.notify_all();
  });
}

void HashBehind::filled(uint64_t n) {
  progress_.store(n & kBytes, std::memory_order_release);
  progress_.notify_one();
}

void HashBehind::finish(uint64_t n) {
  progress_.store((n & kBytes) | kEnded, std::memory_order_release);
  progress_.notify_one();
  if (!claimed_.exchange(true, std::memory_order_acq_rel)) {
    hashAll();
    return;
  }
  hashed_.wait(false, std::memory_order_acquire);
}

void HashBehind::abandon() {
  progress_.store(kEnded | kAbandoned, std::memory_order_release);
  progress_.notify_one();
}

void HashBehind::hashAll() {
  for (;;) {
    const uint64_t p = progress_.load(std::memory_order_acquire);
    if ((p & kAbandoned) != 0) return;
    const uint64_t to = p & kBytes;
    // Pending bytes are hashed before kEnded is considered, so the last piece is not lost.
    if (to > hashedTo_) {
      update_(BytesView(data_ + hashedTo_, to - hashedTo_));
      hashedTo_ = to;
    } else if ((p & kEnded) != 0) {
      return;
    } else {
      // Returns at once if progress_ has moved on from p, so no update is missed.
      progress_.wait(p, std::memory_order_acquire);
    }
  }
}

}  // namespace korvel::p2pnet
