/*
 * Exercises sleeping and time reading against the real clock and against a FakeClock that moves
 * only through advance and set. Where a sleep has to block, it runs on a jthread that passes its
 * outcome to a promise, and the test thread watches the matching future. With the fake clock,
 * waitForSleepers comes before any move of time, so the sleeper is known to be waiting when
 * advance or request_stop reaches it.
 */
#include "util/clock.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(SleepFor, ReturnsTrueWhenTheTimePasses) {
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepFor(2ms, stop.get_token()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
  // Zero and negative durations count as already passed, so they give true without a wait.
  EXPECT_TRUE(sleepFor(0ns, stop.get_token()));
  EXPECT_TRUE(sleepFor(-1s, stop.get_token()));
}

TEST(SleepFor, StoppedBeforeReturnsFalseAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(sleepFor(1h, stop.get_token()));
  // A stop requested beforehand wins even over a zero sleep, which gives true while no stop is
  // pending.
  EXPECT_FALSE(sleepFor(0ns, stop.get_token()));
  EXPECT_FALSE(RealClock().sleepFor(1h, stop.get_token()));
}

TEST(SleepFor, StopWakesALongSleep) {
  std::promise<bool> result;
  auto done = result.get_future();
  // The longest duration there is: waits for the stop without overflowing a deadline.
  std::jthread sleeper(
      [&](std::stop_token st) { result.set_value(sleepFor(std::chrono::nanoseconds::max(), st)); });
  std::this_thread::sleep_for(10ms);  // let it start waiting (either order must work)
  sleeper.request_stop();
  // get() would block until the promise is set, so readiness is asserted first with a bounded
  // wait.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "stop did not wake the sleeper";
  EXPECT_FALSE(done.get());
}

TEST(RealClock, FollowsTheSystemClock) {
  RealClock clock;
  const auto before = std::chrono::system_clock::now();
  const auto now = clock.now();
  // Bracketing the reading between two direct ones needs no tolerance, but it assumes the system
  // clock is not set back meanwhile.
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::system_clock::now());
  const auto s1 = clock.steady();
  EXPECT_LE(s1, clock.steady());
}

TEST(FakeClock, StandsStillUntilMoved) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  FakeClock clock(start);
  const auto mono = clock.steady();
  EXPECT_EQ(clock.now(), start);
  clock.advance(90s);
  EXPECT_EQ(clock.now(), start + 90s);
  EXPECT_EQ(clock.steady(), mono + 90s);
  // Setting the wall time (even backwards) leaves monotonic time alone.
  clock.set(start - 1h);
  EXPECT_EQ(clock.now(), start - 1h);
  EXPECT_EQ(clock.steady(), mono + 90s);
  EXPECT_THROW(clock.advance(-1s), std::invalid_argument);
}

TEST(FakeClock, DefaultStartIsFixed) {
  EXPECT_EQ(std::chrono::system_clock::to_time_t(FakeClock().now()), 1704067200);
}

TEST(FakeClock, SleeperWakesWhenTimeReachesItsDeadline) {
  FakeClock clock;
  std::atomic<bool> finished = false;
  std::promise<bool> result;
  auto done = result.get_future();
  std::jthread sleeper([&](std::stop_token st) {
    result.set_value(clock.sleepFor(5s, st));
    finished = true;
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(4s);
  // Only 4s of the 5s have passed. The short real pause gives a sleeper that woke too early time
  // to set finished.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(finished) << "woke before its deadline";
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  sleeper.join();
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, StopWakesASleeper) {
  FakeClock clock;
  std::promise<bool> result;
  auto done = result.get_future();
  std::jthread sleeper([&](std::stop_token st) {
    result.set_value(clock.sleepFor(std::chrono::nanoseconds::max(), st));
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  // A day of fake time does not end the longest sleep; only the stop does, and the result is then
  // false.
  clock.advance(24h);
  sleeper.request_stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

TEST(FakeClock, ZeroAndStoppedSleeps) {
  FakeClock clock;
  std::stop_source stop;
  EXPECT_TRUE(clock.sleepFor(0ns, stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(clock.sleepFor(1s, stop.get_token()));
  // Both sleeps above ran on this thread and have returned, so nobody is left to wait for and the
  // 1ms limit runs out.
  EXPECT_FALSE(clock.waitForSleepers(1, 1ms));
}

TEST(FakeClock, OneAdvanceWakesOnlyDueSleepers) {
  FakeClock clock;
  // The promises and the clock are declared before the threads that use them by reference: each
  // jthread stops and joins in its destructor, which runs before theirs.
  std::promise<bool> shortResult, longResult;
  auto shortDone = shortResult.get_future(), longDone = longResult.get_future();
  std::jthread a([&](std::stop_token st) { shortResult.set_value(clock.sleepFor(1s, st)); });
  std::jthread b([&](std::stop_token st) { longResult.set_value(clock.sleepFor(1min, st)); });
  ASSERT_TRUE(clock.waitForSleepers(2));
  // 30s is past the 1s deadline but leaves the 1min sleeper 30s short of its own.
  clock.advance(30s);
  ASSERT_EQ(shortDone.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(shortDone.get());
  EXPECT_EQ(longDone.wait_for(5ms), std::future_status::timeout);
  b.request_stop();
  EXPECT_FALSE(longDone.get());
}

}  // namespace
}  // namespace korvel
