#include "p2pnet/hash_behind.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace korvel::p2pnet {
namespace hash_behind_test {

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// What the hashing saw, in order, and on which threads.
struct Record {
  std::mutex mu;
  Bytes got;
  std::set<std::thread::id> threads;
};

// A buffer being filled, with its hashing behind it; the record outlives it.
struct Seen {
  explicit Seen(const Bytes& data)
      : buffer(data.size()), hashing(buffer.data(), [r = record](BytesView piece) {
          std::lock_guard lock(r->mu);
          r->got.insert(r->got.end(), piece.begin(), piece.end());
          r->threads.insert(std::this_thread::get_id());
        }) {}
  std::shared_ptr<Record> record = std::make_shared<Record>();
  Bytes buffer;
  HashBehind hashing;
};

// True once the helper let go of its owner, false when it still holds it after 20 s.
bool released(const std::weak_ptr<Seen>& owner) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!owner.expired()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Fills the buffer piece by piece, reporting each piece, then finishes.
void fillInPieces(Seen& seen, const Bytes& data, size_t piece) {
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min(piece, data.size() - done);
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(done), n,
                seen.buffer.begin() + static_cast<ptrdiff_t>(done));
    done += n;
    seen.hashing.filled(done);
  }
  seen.hashing.finish(done);
}

TEST(HashBehindTest, AHelperHashesEveryByteInOrderWhileTheBufferFills) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{65'536}, size_t{1'000'003}}) {
    const Bytes data = pattern(size);
    auto seen = std::make_shared<Seen>(data);
    WorkerPool helpers(1);
    seen->hashing.start(seen, helpers);
    fillInPieces(*seen, data, 4096 + 3);
    std::lock_guard lock(seen->record->mu);
    EXPECT_TRUE(seen->record->got == data) << size;
  }
}

TEST(HashBehindTest, WithNoHelperFreeFinishHashesItAllAndTheLateJobDoesNothing) {
  const Bytes data = pattern(300'000);
  auto seen = std::make_shared<Seen>(data);
  WorkerPool helpers(1);
  std::promise<void> release;
  helpers.post([gate = release.get_future().share()] { gate.wait(); });
  seen->hashing.start(seen, helpers);
  fillInPieces(*seen, data, 10'000);
  {
    std::lock_guard lock(seen->record->mu);
    EXPECT_TRUE(seen->record->got == data);
    EXPECT_EQ(seen->record->threads, std::set{std::this_thread::get_id()});
  }
  // The queued job runs now, finds the hashing claimed and leaves the bytes alone.
  std::weak_ptr<Seen> gone = seen;
  release.set_value();
  seen.reset();
  EXPECT_TRUE(released(gone));
}

TEST(HashBehindTest, AnAbandonedBufferLetsTheWaitingHelperGoAndItsOwnerEnd) {
  const Bytes data = pattern(100'000);
  auto seen = std::make_shared<Seen>(data);
  std::weak_ptr<Seen> gone = seen;
  WorkerPool helpers(1);
  seen->hashing.start(seen, helpers);
  std::copy_n(data.begin(), 50'000, seen->buffer.begin());
  seen->hashing.filled(50'000);
  seen->hashing.abandon();
  const auto record = seen->record;
  seen.reset();
  // The helper held the owner; it lets go once it stopped, having hashed no more than filled.
  ASSERT_TRUE(released(gone));
  std::lock_guard lock(record->mu);
  ASSERT_LE(record->got.size(), 50'000u);
  EXPECT_TRUE(std::equal(record->got.begin(), record->got.end(), data.begin()));
}

}  // namespace hash_behind_test
}  // namespace korvel::p2pnet
