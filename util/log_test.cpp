/*
 * Tests the logger mostly through LogCapture, which swaps itself in as the sink, and once through
 * the real standard error by way of a pipe. The captures cover the prefix format, line feed
 * handling, whole lines under concurrent use, and restoring an outer capture.
 */
#include "util/log.h"

#include <unistd.h>
#include <ctime>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace korvel {
namespace {

std::string localDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return buf;
}

TEST(Log, LineHasLocalDateTimePrefixAndMessage) {
  LogCapture capture;
  // The date is sampled on both sides of the call, so the test still passes when midnight falls
  // between the samples.
  const std::time_t before = std::time(nullptr);
  logLine("auto-claim: claimed 5 wei");
  const std::time_t after = std::time(nullptr);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} auto-claim: claimed 5 wei$)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  const std::string date = lines[0].substr(0, 10);
  EXPECT_TRUE(date == localDate(before) || date == localDate(after)) << lines[0];
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"auto-claim: claimed 5 wei"});
}

TEST(Log, FormatsAndKeepsOneLineFeed) {
  LogCapture capture;
  logf("skipped {} expired challenges (of {} pending)", 2, 9);
  logLine("ends with newline\n");
  logLine("");
  // The empty message still produces a line holding just the prefix, which becomes "" once the
  // prefix is removed.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"skipped 2 expired challenges (of 9 pending)",
                                      "ends with newline", ""}));
  EXPECT_TRUE(capture.contains("expired challenges"));
  EXPECT_FALSE(capture.contains("absent"));
}

TEST(Log, ConcurrentLinesStayWhole) {
  LogCapture capture;
  constexpr int kThreads = 8, kLines = 200;
  {
    // The inner block makes the jthread destructors join, so all 8 * 200 = 1600 lines are in
    // before they are counted.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) logf("thread {} line {} {}", t, i, std::string(50, 'x'));
      });
    }
  }
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kLines));
  // A single \d suffices for the thread number because kThreads is 8; the fixed run of 50 x
  // characters exposes a line that was cut or mixed with another.
  const std::regex form(R"(^thread \d line \d+ x{50}$)");
  for (const auto& m : messages) ASSERT_TRUE(std::regex_match(m, form)) << m;
}

// Each capture puts back the sink it replaced, so captures must end in reverse order of creation.
// "two" reaches the inner one alone.
TEST(Log, NestedCapturesRestoreTheOuterOne) {
  LogCapture outer;
  logLine("one");
  {
    LogCapture inner;
    logLine("two");
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"two"});
  }
  logLine("three");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"one", "three"}));
}

TEST(Log, WritesToStandardErrorWithoutCapture) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps a second descriptor for the real standard error, so that it can be put back after the
  // redirect.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  logLine("to stderr");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // read returns 0 only when no write end is open, so descriptor 2 must be restored and fds[1]
  // closed before this loop. The single short line fits in the pipe, so logging it did not need a
  // reader.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // The line feed is expected here because the standard error path adds it, whereas a sink
  // receives the line without one.
  const std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} to stderr\n$)");
  EXPECT_TRUE(std::regex_match(got, form)) << got;
}

}  // namespace
}  // namespace korvel
