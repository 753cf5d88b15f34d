#pragma once
// What the HTTP service lets clients hold: open connections per client address and in all.
// Past either cap a new connection is closed at once, so no one client can take the
// descriptors, threads or memory the others need.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace korvel::miner {

inline constexpr size_t kMaxConnections = 16384;

// Raises the soft descriptor limit to the hard one; returns the soft limit in force after.
size_t raiseDescriptorLimit();
// Half of the descriptor limit, at most kMaxConnections and at least 16: the other half
// stays for shard files, the gateway and chain clients and the libp2p side.
size_t connectionCapFor(size_t descriptorLimit);

class ConnectionTable {
 public:
  ConnectionTable(size_t perAddress, size_t total) : perAddress_(perAddress), total_(total) {}

  // Counts a connection from address in, or refuses it when a cap is reached.
  bool admit(const std::string& address);
  void release(const std::string& address);

  size_t open() const;
  size_t perAddressCap() const { return perAddress_; }
  size_t totalCap() const { return total_; }

 private:
  const size_t perAddress_;
  const size_t total_;
  mutable std::mutex mu_;
  std::map<std::string, size_t, std::less<>> byAddress_;  // guarded by mu_
  size_t open_ = 0;                                       // guarded by mu_
};

// One log line for the first of a run of like events, then one per interval while they go on,
// each with the number seen since the line before.
class BurstLog {
 public:
  explicit BurstLog(std::chrono::steady_clock::duration interval = std::chrono::seconds(10))
      : interval_(interval) {}
  // Logs "<what>" the first time, then "<what> (<n> times in the last <d>)".
  void note(std::string_view what);

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
  size_t since_ = 0;                              // guarded by mu_
  bool logged_ = false;                           // guarded by mu_
};

}  // namespace korvel::miner
