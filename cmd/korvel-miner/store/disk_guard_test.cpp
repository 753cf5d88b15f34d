#include "cmd/korvel-miner/store/disk_guard.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/fake_network/step_clock.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kGB = 1'000'000'000;

// A free-space source the test sets; counts its reads.
struct FakeFree {
  std::mutex mu;
  Result<uint64_t> value = uint64_t{0};
  int reads = 0;

  void set(uint64_t v) {
    std::lock_guard lock(mu);
    value = v;
  }
  void breakIt() {
    std::lock_guard lock(mu);
    value = fail("statfs /data: input/output error");
  }
  FreeSpaceReader reader() {
    return [this](const std::string&) {
      std::lock_guard lock(mu);
      ++reads;
      return value;
    };
  }
};

TEST(DiskGuardTest, LowStateHasHysteresis) {
  FakeFree free;
  DiskGuard g("/data", 10 * kGB, free.reader());
  struct Step {
    uint64_t free;
    bool low;
    bool changed;
  };
  const Step steps[] = {
      {12 * kGB, false, false},
      {9'900'000'000, true, true},    // under the reserve
      {10'500'000'000, true, false},  // above the reserve, below 110 %
      {10'999'999'999, true, false},
      {11 * kGB, false, true},         // back at 110 %
      {10'500'000'000, false, false},  // not low again until under the reserve
      {0, true, true},
  };
  for (const auto& s : steps) {
    free.set(s.free);
    const auto r = g.sample();
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.low, s.low) << s.free;
    EXPECT_EQ(r.changed, s.changed) << s.free;
    EXPECT_EQ(g.free(), s.free);
    EXPECT_EQ(g.low(), s.low);
  }
  free.breakIt();
  const auto failed = g.sample();
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_TRUE(failed.low);  // the last known state stays
  EXPECT_FALSE(failed.changed);
  EXPECT_EQ(g.free(), 0u);
}

TEST(DiskGuardTest, ReservationsKeepTheReserveAcrossUploads) {
  FakeFree free;
  free.set(20 * kGB);
  DiskGuard g("/data", 10 * kGB, free.reader());

  auto first = g.tryReserve(6 * kGB);
  EXPECT_TRUE(first.accepted());
  EXPECT_EQ(g.inflight(), 6 * kGB);
  auto second = g.tryReserve(6 * kGB);  // 20 - 6 - 10 < 6
  EXPECT_FALSE(second.accepted());
  EXPECT_EQ(g.inflight(), 6 * kGB);
  auto small = g.tryReserve(4 * kGB);  // 20 - 6 - 10 = 4 fits exactly
  EXPECT_TRUE(small.accepted());

  first.release();
  first.release();  // only the first call gives the bytes back
  EXPECT_EQ(g.inflight(), 4 * kGB);
  second.release();  // a refused reservation holds nothing
  EXPECT_EQ(g.inflight(), 4 * kGB);
  small.release();
  EXPECT_EQ(g.inflight(), 0u);

  // A reservation that goes out of scope gives its bytes back; a moved one only once.
  {
    auto scoped = g.tryReserve(kGB);
    DiskReservation moved = std::move(scoped);
    EXPECT_EQ(g.inflight(), kGB);
  }
  EXPECT_EQ(g.inflight(), 0u);

  // Free space below what is in flight, or below the reserve, refuses without wrapping.
  auto held = g.tryReserve(5 * kGB);
  ASSERT_TRUE(held.accepted());
  free.set(3 * kGB);
  EXPECT_FALSE(g.tryReserve(1).accepted());
  free.set(12 * kGB);
  EXPECT_FALSE(g.tryReserve(1).accepted());  // 12 - 5 < 10
  // Space frees: the same upload is accepted again.
  free.set(30 * kGB);
  auto later = g.tryReserve(6 * kGB);
  EXPECT_TRUE(later.accepted());
  EXPECT_EQ(g.inflight(), 11 * kGB);
}

TEST(DiskGuardTest, ReservationEdges) {
  FakeFree free;
  free.set(1);
  DiskGuard g("/data", 10 * kGB, free.reader());

  // Zero bytes and a miner without guard are accepted without a read.
  EXPECT_TRUE(g.tryReserve(0).accepted());
  EXPECT_TRUE(tryReserve(nullptr, 100 * kGB).accepted());
  EXPECT_EQ(free.reads, 0);
  EXPECT_EQ(diskFree(nullptr), 0u);
  EXPECT_FALSE(diskLow(nullptr));
  EXPECT_EQ(diskReserve(nullptr), 0u);

  // A failed read never blocks an upload and stores nothing.
  free.breakIt();
  auto r = g.tryReserve(5 * kGB);
  EXPECT_TRUE(r.accepted());
  EXPECT_EQ(g.inflight(), 0u);
  r.release();
  EXPECT_EQ(g.inflight(), 0u);

  // Reservations refresh the free value the status route shows; the low state is not theirs.
  free.set(7 * kGB);
  EXPECT_FALSE(g.tryReserve(1).accepted());
  EXPECT_EQ(g.free(), 7 * kGB);
  EXPECT_FALSE(g.low());
}

TEST(DiskGuardTest, ConcurrentReservationsNeverEatTheReserve) {
  FakeFree free;
  free.set(100 * kGB);
  DiskGuard g("/data", 10 * kGB, free.reader());
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  std::mutex keepMu;
  std::vector<DiskReservation> kept;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = g.tryReserve(kGB);
        if (!r.accepted()) continue;
        accepted.fetch_add(1);
        std::lock_guard lock(keepMu);
        kept.push_back(std::move(r));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 90);  // 100 free - 10 reserve, 1 GB each
  EXPECT_EQ(g.inflight(), 90 * kGB);
  for (auto& r : kept) r.release();
  EXPECT_EQ(g.inflight(), 0u);
}

TEST(DiskGuardTest, WatcherWarnsEnterRepeatAndRecovery) {
  FakeFree free;
  DiskGuard g("/data", 10 * kGB, free.reader());
  korvel::testing::StepClock clock;
  std::stop_source stop;
  // Minute by minute: low for 25 minutes, then recovered; the reader ends the run.
  int minute = 0;
  FreeSpaceReader scripted = [&](const std::string&) -> Result<uint64_t> {
    const int m = minute++;
    if (m >= 30) stop.request_stop();
    if (m == 3) return fail("statfs /data: input/output error");
    return m < 25 ? uint64_t{9'900'000'000} : uint64_t{11 * kGB};
  };
  DiskGuard watched("/data", 10 * kGB, scripted);
  LogCapture logs;
  watched.watch(Context(stop.get_token()), 1min, clock);

  std::vector<std::string> lines = logs.messages();
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(
      lines[0],
      "WARNING: data volume /data is nearly full: 9.9 GB free, reserve 10.0 GB; rejecting new "
      "shard uploads until space is freed (proving keeps running)");
  EXPECT_EQ(lines[1],
            "disk watch: read free space for /data: statfs /data: input/output error (keeping the "
            "last known state)");
  // The first check after each 10-minute mark repeats the warning.
  EXPECT_EQ(lines[2],
            "WARNING: data volume /data is still nearly full: 9.9 GB free, reserve 10.0 GB; shard "
            "uploads are still rejected");
  EXPECT_EQ(lines[3], lines[2]);
  EXPECT_EQ(lines[4],
            "disk watch: data volume /data recovered: 11.0 GB free (reserve 10.0 GB); accepting "
            "shard uploads again");
  // One check at start, then one per minute.
  for (auto d : clock.sleeps()) EXPECT_EQ(d, 1min);
  (void)g;
}

TEST(DiskGuardTest, WatcherDoesNothingWithoutAnInterval) {
  FakeFree free;
  DiskGuard g("/data", 10 * kGB, free.reader());
  korvel::testing::StepClock clock;
  g.watch(Context(), 0s, clock);
  g.watch(Context(), -1s, clock);
  EXPECT_EQ(free.reads, 0);
}

TEST(DiskGuardTest, FreeSpaceOfARealVolume) {
  EXPECT_EQ(blocksToBytes(4096, 10), 40960u);
  EXPECT_EQ(blocksToBytes(uint64_t{1} << 40, uint64_t{1} << 30),
            std::numeric_limits<uint64_t>::max());
  auto free = diskFreeBytes("/tmp");
  ASSERT_TRUE(free.has_value()) << free.error().text();
  auto total = diskTotalBytes("/tmp");
  ASSERT_TRUE(total.has_value());
  EXPECT_GT(*total, 0u);
  EXPECT_LE(*free, *total);
  auto missing = diskFreeBytes("/nonexistent/korvel");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("/nonexistent/korvel"), std::string::npos);
}

}  // namespace
}  // namespace korvel::miner
