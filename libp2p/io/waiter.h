#pragma once
// A wake-up point for one coroutine at a time on a strand: wait() returns when notify() is called
// or the deadline passes; the caller re-checks its condition either way.

#include <boost/asio/steady_timer.hpp>

#include "libp2p/io/task.h"

namespace korvel::libp2p {

class Waiter {
 public:
  explicit Waiter(const Executor& ex) : timer_(ex) {}

  Task<void> wait(TimePoint deadline) {
    waiting_ = true;
    timer_.expires_at(deadline == TimePoint{} ? TimePoint::max() : deadline);
    co_await timer_.async_wait(kNoThrow);
    waiting_ = false;
  }
  void notify() { timer_.cancel(); }
  bool waiting() const { return waiting_; }

 private:
  asio::steady_timer timer_;
  bool waiting_ = false;
};

}  // namespace korvel::libp2p
