#pragma once
// A buffer hashed on a helper thread right behind whoever fills it, piece by piece, while the
// bytes are still in cache, so the filler only moves bytes. Whoever reaches the end first hashes
// what is left: when no helper was free, finish() does it all.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "p2pnet/worker_pool.h"
#include "util/bytes.h"

namespace korvel::p2pnet {

class HashBehind {
 public:
  // update takes the bytes from data on, in order, on one thread at a time.
  HashBehind(const uint8_t* data, std::function<void(BytesView)> update);
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  // Queues the hashing on a helper; owner keeps this object and the bytes alive for it.
  void start(std::shared_ptr<const void> owner, WorkerPool& helpers);
  // The first n bytes are in place.
  void filled(uint64_t n);
  // The first n bytes are all there will be; returns once they are hashed.
  void finish(uint64_t n);
  // No more bytes come and none need hashing: a helper stops after the piece it is on.
  void abandon();

 private:
  static constexpr uint64_t kEnded = uint64_t{1} << 63;
  static constexpr uint64_t kAbandoned = uint64_t{1} << 62;
  static constexpr uint64_t kBytes = kAbandoned - 1;

  void hashAll();

  const uint8_t* const data_;
  const std::function<void(BytesView)> update_;
  uint64_t hashedTo_ = 0;  // only the thread that claimed the hashing touches it
  // Bytes in place, with kEnded (and kAbandoned) set at the end: one value, so that a waiting
  // helper wakes for the end as for a piece.
  std::atomic<uint64_t> progress_{0};
  std::atomic<bool> claimed_{false};
  std::atomic<bool> hashed_{false};
};

}  // namespace korvel::p2pnet
