#pragma once
// The serve gate: whether the shards of an intent may still be handed to readers. One decision
// per intent is cached for 5 s, and a servable decision outlives a gateway outage by up to
// 30 s. The cache is bounded: a full cache first drops entries past the grace period, then the
// least recently checked one, so a reader naming endless intent ids cannot grow it.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/korvel-miner/core/context.h"

namespace korvel::miner {

class Miner;

class ServeGate {
 public:
  static constexpr auto kFresh = std::chrono::seconds(5);
  static constexpr auto kGrace = std::chrono::seconds(30);
  static constexpr size_t kDefaultMaxEntries = 10'000;

  explicit ServeGate(const Miner& miner, size_t maxEntries = kDefaultMaxEntries);

  // servableIntent: never fails; refusals and fall-backs are logged.
  bool servableIntent(const Context& ctx, std::string_view intentId);
  // The decision servableIntent would give without asking the gateway: none when it would ask.
  std::optional<bool> freshDecision(std::string_view intentId) const;

  size_t size() const;

 private:
  struct Decision {
    bool servable = false;
    std::chrono::steady_clock::time_point checked;
    std::chrono::steady_clock::time_point verified;  // epoch = never verified
  };
  void storeLocked(const std::string& id, Decision d);

  const Miner& miner_;
  const size_t maxEntries_;
  mutable std::mutex serveMu_;
  std::map<std::string, Decision, std::less<>> serveCache_;  // guarded by serveMu_
};

}  // namespace korvel::miner
