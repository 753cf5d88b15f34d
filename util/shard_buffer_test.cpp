/*
 * Checks reuse, best fit, the idle limits and resizing by comparing data pointers, sizes and
 * idleBytes. Inner blocks end leases at a chosen point, because a buffer goes back to its pool in
 * its destructor. No test waits for time to pass: expiry is tried with an idle time of 0.
 */
#include "util/shard_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace korvel {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(ShardBufferPool, AReturnedBufferIsLeasedAgainWithoutNewMemory) {
  ShardBufferPool pool(64 * kMiB);
  uint8_t* first = nullptr;
  {
    ShardBuffer b = pool.acquire(5 * kMiB);
    ASSERT_EQ(b.size(), 5 * kMiB);
    std::memset(b.data(), 0xab, b.size());
    first = b.data();
  }
  EXPECT_GE(pool.idleBytes(), 5 * kMiB);
  // The first buffer was mapped as 6 MiB, so this request, rounded to 4 MiB, fits in it.
  ShardBuffer again = pool.acquire(3 * kMiB);
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(again.size(), 3 * kMiB);
  EXPECT_EQ(pool.idleBytes(), 0u);
  // A lease larger than every idle buffer gets memory of its own.
  ShardBuffer larger = pool.acquire(9 * kMiB);
  EXPECT_NE(larger.data(), first);
}

TEST(ShardBufferPool, TheSmallestIdleBufferThatFitsIsLeased) {
  ShardBufferPool pool(64 * kMiB);
  uint8_t* small = nullptr;
  {
    ShardBuffer big = pool.acquire(16 * kMiB);
    ShardBuffer mid = pool.acquire(4 * kMiB);
    small = mid.data();
  }
  EXPECT_EQ(pool.acquire(3 * kMiB).data(), small);
}

TEST(ShardBufferPool, IdleMemoryStaysWithinItsBoundAndItsTime) {
  ShardBufferPool pool(8 * kMiB, std::chrono::hours(1));
  {
    ShardBuffer a = pool.acquire(4 * kMiB);
    ShardBuffer b = pool.acquire(4 * kMiB);
    ShardBuffer c = pool.acquire(4 * kMiB);
    ShardBuffer tooLarge = pool.acquire(12 * kMiB);
  }
  // Leases end in reverse order: tooLarge exceeds the bound and is unmapped, c and b fill the 8
  // MiB, then a pushes out c.
  EXPECT_EQ(pool.idleBytes(), 8 * kMiB);

  ShardBufferPool shortLived(64 * kMiB, std::chrono::milliseconds(0));
  { ShardBuffer a = shortLived.acquire(4 * kMiB); }
  shortLived.trimIdle();
  EXPECT_EQ(shortLived.idleBytes(), 0u);
}

TEST(ShardBuffer, ALeaseOutlivesItsPoolAndResizesKeepTheContents) {
  std::optional<ShardBuffer> kept;
  {
    ShardBufferPool pool(64 * kMiB);
    kept = pool.acquire(4096);
  }
  ShardBuffer& b = *kept;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  b.resize(3 * kMiB);
  ASSERT_EQ(b.size(), 3 * kMiB);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(b[i], static_cast<uint8_t>(i * 7)) << i;
  // Shrinking stays within the capacity, so the bytes remain and b[9] is still 9 * 7 = 63.
  b.resize(10);
  EXPECT_EQ(b.size(), 10u);
  EXPECT_EQ(b[9], static_cast<uint8_t>(63));

  ShardBuffer unpooled(0);
  EXPECT_TRUE(unpooled.empty());
  // Capacity is 0 here, so this maps memory with nothing to copy.
  unpooled.resize(100);
  EXPECT_EQ(unpooled.size(), 100u);
}

}  // namespace
}  // namespace korvel
