#pragma once
// Open connections counted per remote address and in all, with a cap on each, so that no one
// address can take the descriptors, threads or memory the others need.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace korvel {

class ConnectionTable {
 public:
  ConnectionTable(size_t perAddress, size_t total) : perAddress_(perAddress), total_(total) {}

  // Counts a connection from address in, or refuses it when a cap is reached.
  bool admit(const std::string& address);
  // Whether admit would refuse a connection from address now.
  bool full(const std::string& address) const;
  void release(const std::string& address);

  size_t open() const;
  size_t perAddressCap() const { return perAddress_; }
  size_t totalCap() const { return total_; }

 private:
  bool fullLocked(const std::string& address) const;  // mu_ held

  const size_t perAddress_;
  const size_t total_;
  mutable std::mutex mu_;
  std::map<std::string, size_t, std::less<>> byAddress_;  // guarded by mu_
  size_t open_ = 0;                                       // guarded by mu_
};

}  // namespace korvel
