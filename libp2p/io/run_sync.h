#pragma once
// Runs a coroutine on an executor and blocks the calling thread for its result. Never call it
// from a thread that runs the same executor: that thread would wait on itself.

#include <future>

#include <boost/asio/use_future.hpp>

#include "libp2p/io/task.h"

namespace korvel::libp2p {

template <class T>
T runSync(const Executor& ex, Task<T> task) {
  return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

}  // namespace korvel::libp2p
