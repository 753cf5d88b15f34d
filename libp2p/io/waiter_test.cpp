#include "libp2p/io/waiter.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"

namespace korvel::libp2p {
namespace {

using namespace std::chrono_literals;

Task<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kNoThrow);
}

// Waits the way the streams do: again and again until the deadline has passed, while a second
// coroutine keeps notifying. Returns when it ended.
Task<TimePoint> waitOutDeadline(Waiter& w, TimePoint deadline, int* notifies) {
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [&w, deadline, notifies]() -> Task<void> {
        while (Clock::now() < deadline) {
          co_await sleepFor(5ms);
          w.notify();
          ++*notifies;
        }
      },
      asio::detached);
  while (Clock::now() < deadline) co_await w.wait(deadline);
  co_return Clock::now();
}

TEST(WaiterTest, DeadlineHoldsAcrossManyWakes) {
  IoThreads io(2);
  Strand strand = asio::make_strand(io.executor());
  Waiter w(strand);
  int notifies = 0;
  const TimePoint deadline = Clock::now() + 150ms;
  auto ended = runSync(strand, waitOutDeadline(w, deadline, &notifies));
  EXPECT_GE(ended, deadline);
  EXPECT_LT(ended, deadline + 1s);
  EXPECT_GT(notifies, 3);
  // Let the notifier finish before the waiter goes.
  runSync(strand, sleepFor(20ms));
}

// Deadline changes between waits: the later wait ends at its own deadline, whether that is
// earlier or later than the one armed before.
TEST(WaiterTest, ChangedDeadlineIsHonoured) {
  struct Case {
    Clock::duration first;
    Clock::duration second;
  };
  for (const Case& c : {Case{2s, 100ms}, Case{50ms, 200ms}, Case{10s, 0ms}}) {
    IoThreads io(2);
    Strand strand = asio::make_strand(io.executor());
    Waiter w(strand);
    auto took = runSync(strand, [&]() -> Task<Clock::duration> {
      auto start = Clock::now();
      // Arm the first deadline, then leave the wait early through a notify.
      asio::co_spawn(
          strand,
          [&w]() -> Task<void> {
            co_await sleepFor(10ms);
            w.notify();
          },
          asio::detached);
      co_await w.wait(start + c.first);
      const TimePoint second = start + c.second;
      while (Clock::now() < second) co_await w.wait(second);
      co_return Clock::now() - start;
    }());
    EXPECT_GE(took, c.second);
    EXPECT_LT(took, c.second + 1s) << "first " << c.first.count();
  }
}

TEST(WaiterTest, WaitWithoutDeadlineEndsOnlyOnNotify) {
  IoThreads io(2);
  Strand strand = asio::make_strand(io.executor());
  Waiter w(strand);
  // The first wait ends by a notify and leaves its 30 ms deadline armed; that may wake the
  // wait without a deadline once, which must go on until the real notify.
  bool woken = false;
  auto took = runSync(strand, [&]() -> Task<Clock::duration> {
    auto start = Clock::now();
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          co_await sleepFor(10ms);
          w.notify();
          co_await sleepFor(110ms);
          woken = true;
          w.notify();
        },
        asio::detached);
    co_await w.wait(start + 30ms);
    while (!woken) co_await w.wait({});
    co_return Clock::now() - start;
  }());
  EXPECT_GE(took, 120ms);
  EXPECT_FALSE(w.waiting());
}

// The deadline timer outlives the Waiter: its handler must not touch a destroyed one.
TEST(WaiterTest, DestroyedWithDeadlineArmed) {
  IoThreads io(2);
  Strand strand = asio::make_strand(io.executor());
  for (int i = 0; i < 20; ++i) {
    auto w = std::make_unique<Waiter>(strand);
    runSync(strand, [&]() -> Task<void> {
      asio::co_spawn(
          strand,
          [&]() -> Task<void> {
            w->notify();
            co_return;
          },
          asio::detached);
      co_await w->wait(Clock::now() + std::chrono::milliseconds(i % 3));
    }());
    w.reset();
  }
  runSync(strand, sleepFor(20ms));
}

}  // namespace
}  // namespace korvel::libp2p
