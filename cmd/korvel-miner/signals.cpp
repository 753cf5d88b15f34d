/*
 * Carries a signal from the handler to an ordinary thread through a pipe. The handler finds the
 * write end in a global atomic, and the watcher thread polls the read end, records the first
 * signal number and requests the stop. start and stop install and undo all of this in opposite
 * orders.
 */
#include "cmd/korvel-miner/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvel::miner {

namespace {

// The only process state the handler reaches.
std::atomic<int> gSignalPipe{-1};

extern "C" void onSignal(int signo) {
  // write may change errno, and the interrupted code may be about to read it.
  const int saved = errno;
  const int fd = gSignalPipe.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<void> SignalWatcher::start(std::stop_source source) {
  if (installed_) return {};
  int fds[2];
  // Non-blocking on both ends: a full pipe cannot hang the handler, and the watcher's read loop
  // ends once the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return failf("signal pipe: {}", std::strerror(errno));
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  // Published before the handlers are installed, so a signal arriving right after sigaction
  // already finds the pipe.
  gSignalPipe.store(writeFd_);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  installed_ = true;

  thread_ = std::jthread([this, source](std::stop_token stop) mutable {
    while (!stop.stop_requested()) {
      pollfd p{readFd_, POLLIN, 0};
      // The 100 ms limit bounds how long stop() waits for the thread to notice its request.
      // Timeouts and interrupted polls both just loop again.
      const int n = ::poll(&p, 1, 100);
      if (n <= 0) continue;
      unsigned char b = 0;
      while (::read(readFd_, &b, 1) == 1) {
        int expected = 0;
        // The exchange succeeds only while received_ is still 0, so later signals are drained
        // without replacing the first.
        if (received_.compare_exchange_strong(expected, b)) source.request_stop();
      }
    }
  });
  return {};
}

void SignalWatcher::stop() {
  if (!installed_) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The descriptors are closed only after the handler has lost the pipe and the thread is joined;
  // otherwise either could use a closed descriptor number.
  gSignalPipe.store(-1);
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(readFd_);
  ::close(writeFd_);
  readFd_ = writeFd_ = -1;
  installed_ = false;
}

}  // namespace korvel::miner
