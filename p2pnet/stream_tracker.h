#pragma once
// The streams a server is serving, so that closing the server can cut them off and wait until
// every one has finished.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "libp2p/host/stream.h"

namespace korvel::p2pnet {

class StreamTracker {
 public:
  // False once closed: the stream is not to be served.
  bool enter(const std::shared_ptr<libp2p::Stream>& s) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    active_.insert(s);
    return true;
  }
  void leave(const std::shared_ptr<libp2p::Stream>& s) {
    {
      std::lock_guard lock(mu_);
      active_.erase(s);
    }
    idle_.notify_all();
  }
  // Refuses new streams, resets the ones being served and waits until they have left. Blocks:
  // never call it from a network thread.
  void closeAndWait() {
    std::set<std::shared_ptr<libp2p::Stream>> cut;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cut = active_;
    }
    for (const auto& s : cut) s->reset();
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return active_.empty(); });
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return active_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::shared_ptr<libp2p::Stream>> active_;
  bool closed_ = false;
};

}  // namespace korvel::p2pnet
