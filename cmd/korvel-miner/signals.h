#pragma once
// Ends the daemon's root context on the first interrupt (SIGINT) or terminate (SIGTERM) signal.
// The handler only writes the signal number into a pipe; a watcher thread reads it and requests
// the stop, so nothing unsafe runs inside the handler.

#include <atomic>
#include <stop_token>
#include <thread>

#include "util/error.h"

namespace korvel::miner {

class SignalWatcher {
 public:
  SignalWatcher() = default;
  ~SignalWatcher() { stop(); }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Installs the handlers; the first signal requests a stop of source. Later signals are taken
  // and ignored until stop(). One watcher at a time per process.
  Result<void> start(std::stop_source source);

  // Stops listening: the default actions come back.
  void stop();

  // The signal that requested the stop; 0 = none yet.
  int received() const { return received_.load(); }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  std::atomic<int> received_{0};
  std::jthread thread_;
  bool installed_ = false;
};

}  // namespace korvel::miner
