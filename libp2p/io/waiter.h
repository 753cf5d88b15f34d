#pragma once
// A wake-up point for one coroutine at a time on a strand: wait() returns when notify() is called
// or the deadline passes; the caller re-checks its condition either way (wake-ups may be early).
//
// The coroutine parks on a channel, so notify() from the strand queues its continuation on the
// strand itself: cancelling a timer instead would go through the io_context's queue and rouse
// another I/O thread for every wake. A deadline is kept on a timer that stays armed across waits
// with the same deadline, so a stream waiting again and again under one deadline does not re-arm
// and cancel a timer each time.

#include <memory>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libp2p/io/task.h"

namespace korvel::libp2p {

class Waiter {
 public:
  explicit Waiter(const Executor& ex) : core_(std::make_shared<Core>(ex)) {}
  ~Waiter() {
    boost::system::error_code ec;
    core_->timer.cancel(ec);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Task<void> wait(TimePoint deadline) {
    if (deadline != TimePoint{} && deadline != core_->armedAt) arm(deadline);
    core_->waiting = true;
    co_await core_->wake.async_receive(kNoThrow);
    core_->waiting = false;
  }
  void notify() {
    if (core_->waiting) core_->wake.try_send(boost::system::error_code{});
  }
  bool waiting() const { return core_->waiting; }

 private:
  // Shared with the timer's handler, which may run after the Waiter is gone.
  struct Core {
    explicit Core(const Executor& ex) : wake(ex, 0), timer(ex) {}
    asio::experimental::channel<void(boost::system::error_code)> wake;
    asio::steady_timer timer;
    TimePoint armedAt{};
    uint64_t generation = 0;
    bool waiting = false;
  };

  void arm(TimePoint deadline) {
    const uint64_t gen = ++core_->generation;
    core_->armedAt = deadline;
    core_->timer.expires_at(deadline);
    core_->timer.async_wait([core = core_, gen](boost::system::error_code ec) {
      if (ec || gen != core->generation) return;
      core->armedAt = TimePoint{};
      if (core->waiting) core->wake.try_send(boost::system::error_code{});
    });
  }

  std::shared_ptr<Core> core_;
};

}  // namespace korvel::libp2p
