/*
 * Runs one io_context on at least one thread, with a work guard that keeps run() from returning
 * while idle.
 */
#include "libp2p/io/io_threads.h"

#include <algorithm>

namespace korvel::libp2p {

IoThreads::IoThreads(int threads) : work_(context_.get_executor()) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

IoThreads::~IoThreads() { stop(); }

bool IoThreads::runningInThisThread() { return context_.get_executor().running_in_this_thread(); }

void IoThreads::stop() {
  work_.reset();
  // Does not drain the queue: run() returns even if handlers are still waiting.
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

}  // namespace korvel::libp2p
