#include "libp2p/quic/block_queue.h"

#include <algorithm>
#include <deque>
#include <random>

#include <gtest/gtest.h>

namespace korvel::libp2p::quic {
namespace {

constexpr size_t kBlock = BlockPool::kBlockSize;

// What vecs() shows from position from on, joined.
std::vector<uint8_t> viewFrom(const BlockQueue& q, size_t from) {
  std::vector<ngtcp2_vec> v(q.size() / kBlock + 64);
  const size_t n = q.vecs(from, v.data(), v.size());
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), v[i].base, v[i].base + v[i].len);
  return out;
}

// Appends, reads, drops and views of sizes around the block size, checked against a plain
// deque of bytes after every step.
TEST(BlockQueueTest, MatchesAPlainQueueAcrossBlockBoundaries) {
  BlockPool pool;
  BlockQueue q(pool);
  std::deque<uint8_t> model;
  std::mt19937 rng(7);
  const size_t sizes[] = {0, 1, 7, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 5, 1452, 65'507};
  uint8_t next = 0;
  for (int step = 0; step < 400; ++step) {
    const size_t n = sizes[rng() % std::size(sizes)];
    switch (rng() % 4) {
      case 0:
      case 1: {
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = next++;
        q.append(data);
        model.insert(model.end(), data.begin(), data.end());
        break;
      }
      case 2: {
        std::vector<uint8_t> out(n);
        const size_t got = q.read(out);
        ASSERT_EQ(got, std::min(n, model.size()));
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, model.begin()));
        model.erase(model.begin(), model.begin() + got);
        break;
      }
      case 3: {
        const size_t drop = std::min(n, model.size());
        q.drop(drop);
        model.erase(model.begin(), model.begin() + drop);
        break;
      }
    }
    ASSERT_EQ(q.size(), model.size());
    const size_t from = model.empty() ? 0 : rng() % model.size();
    const auto seen = viewFrom(q, from);
    ASSERT_EQ(seen.size(), model.size() - from);
    ASSERT_TRUE(std::equal(seen.begin(), seen.end(), model.begin() + from)) << "step " << step;
  }
}

TEST(BlockQueueTest, BlocksStayPutWhileQueuedAndGoBackToABoundedPool) {
  BlockPool pool;
  {
    BlockQueue q(pool);
    std::vector<uint8_t> data(kBlock / 2, 0xab);
    q.append(data);
    ngtcp2_vec first{};
    ASSERT_EQ(q.vecs(0, &first, 1), 1u);
    // Appending more (into further blocks) leaves the bytes handed out where they were.
    for (int i = 0; i < 3 * static_cast<int>(BlockPool::kMaxSpare); ++i) q.append(data);
    ngtcp2_vec again{};
    ASSERT_EQ(q.vecs(0, &again, 1), 1u);
    EXPECT_EQ(again.base, first.base);
    EXPECT_EQ(pool.spare(), 0u);
    q.drop(kBlock);  // one whole block read or acknowledged
    EXPECT_EQ(pool.spare(), 1u);
  }
  // Dropping the queue returns all its blocks, but the pool keeps only its bound.
  EXPECT_EQ(pool.spare(), BlockPool::kMaxSpare);
}

// What a peer sends a few bytes at a time onto many streams must not cost a block per stream.
TEST(BlockQueueTest, SmallAppendsHoldLittleMoreThanTheirBytes) {
  BlockPool pool;
  for (size_t piece : {size_t{1}, size_t{40}, size_t{1452}}) {
    SCOPED_TRACE(piece);
    BlockQueue q(pool);
    const std::vector<uint8_t> data(piece, 7);
    q.append(data);
    EXPECT_EQ(q.allocated(), piece);
    for (int i = 0; i < 5; ++i) q.append(data);
    // Blocks double as they fill: never more than twice the bytes held.
    EXPECT_LE(q.allocated(), 2 * q.size());
  }
  EXPECT_EQ(pool.spare(), 0u);
}

}  // namespace
}  // namespace korvel::libp2p::quic
