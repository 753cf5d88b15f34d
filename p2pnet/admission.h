#pragma once
// Slots of the shard servers: what acquire hands out, and the guard that gives them back.

#include <cstdint>
#include <functional>

namespace korvel::p2pnet {

// Shards of both protocols are at most 64 MiB.
inline constexpr int64_t kMaxShardSize = 67'108'864;

// A slot or nothing; release gives the slot back, once, however often it is called.
struct Admission {
  std::function<void()> release;
  bool admitted = false;
};

// Runs fn when the scope ends, however it ends (coroutines included).
struct ScopeExit {
  std::function<void()> fn;
  ~ScopeExit() {
    if (fn) fn();
  }
};

}  // namespace korvel::p2pnet
