#pragma once
// Threads of a server for the calls that block (disk reads, hashing, chain lookups), so the
// network threads only ever wait on sockets and timers.

#include <cstddef>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libp2p/io/task.h"

namespace korvel::p2pnet {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) : pool_(threads) {}
  // Waits for the calls already queued.
  ~WorkerPool() { pool_.join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn on a worker without waiting for it.
  void post(std::function<void()> fn) { boost::asio::post(pool_, std::move(fn)); }

  // Runs fn on a worker; the caller resumes on its own executor with fn's result. Pass a
  // named std::function: g++ 12 destroys closure temporaries inside a co_await twice.
  template <class R>
  libp2p::Task<R> run(std::function<R()> fn) {
    co_return co_await boost::asio::co_spawn(pool_.get_executor(), call<R>(std::move(fn)),
                                             boost::asio::use_awaitable);
  }

 private:
  template <class R>
  static libp2p::Task<R> call(std::function<R()> fn) {
    co_return fn();
  }

  boost::asio::thread_pool pool_;
};

}  // namespace korvel::p2pnet
