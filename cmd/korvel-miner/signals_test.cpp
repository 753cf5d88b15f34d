/*
 * Raises real signals in the test process and checks that SignalWatcher stops the source, reports
 * the signal number and restores the default action.
 */
#include "cmd/korvel-miner/signals.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace korvel::miner {
namespace {

using namespace std::chrono_literals;

bool waitForStop(const std::stop_source& s) {
  // Polls up to 500 times at 10 ms, about five seconds, because the stop is requested on the
  // watcher's thread and not inside raise.
  for (int i = 0; i < 500 && !s.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
  return s.stop_requested();
}

TEST(SignalWatcherTest, TerminateAndInterruptEndTheRootContext) {
  for (int signo : {SIGTERM, SIGINT}) {
    std::stop_source root;
    SignalWatcher w;
    ASSERT_TRUE(w.start(root).has_value());
    EXPECT_FALSE(root.stop_requested());
    ASSERT_EQ(raise(signo), 0);
    EXPECT_TRUE(waitForStop(root)) << signo;
    EXPECT_EQ(w.received(), signo);
    // A second signal is taken and ignored while the watcher listens.
    ASSERT_EQ(raise(signo), 0);
    // Gives the watcher time to read the second signal before it is stopped.
    std::this_thread::sleep_for(50ms);
    w.stop();
    struct sigaction now {};
    // With a null new action, sigaction only reads the current one.
    sigaction(signo, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

}  // namespace
}  // namespace korvel::miner
