/*
 * Implements the byte queue as a list of segments, filled at the back and consumed at the front,
 * with full-size blocks recycled through a shared pool. head_ marks how far the front segment has
 * been consumed, and size_ counts the bytes still queued. read copies and then calls drop, so drop
 * and clear are the places where blocks leave the queue.
 */
#include "libp2p/quic/block_queue.h"

#include <algorithm>
#include <cstring>

namespace korvel::libp2p::quic {

namespace {
constexpr size_t kBlock = BlockPool::kBlockSize;
}  // namespace

Block BlockPool::take() {
  std::lock_guard lock(mu_);
  if (spare_.empty()) return Block(new uint8_t[kBlock]);  // not value-initialised
  Block b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void BlockPool::give(Block b) {
  std::lock_guard lock(mu_);
  // Past the bound the block is not stored and is freed with the parameter b.
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(b));
}

size_t BlockQueue::allocated() const {
  size_t n = 0;
  for (const auto& s : segments_) n += s.capacity;
  return n;
}

void BlockQueue::append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (segments_.empty() || segments_.back().used == segments_.back().capacity) {
      // Repeated 40-byte appends get blocks of 40, then 80, then 160 bytes, while a remainder of
      // 32768 bytes or more gets a full block at once.
      const size_t last = segments_.empty() ? 0 : segments_.back().capacity;
      const size_t capacity =
          data.size() >= kBlock / 2 ? kBlock : std::min(kBlock, std::max(data.size(), 2 * last));
      Block b = capacity == kBlock ? pool_.take() : Block(new uint8_t[capacity]);
      segments_.push_back({std::move(b), capacity, 0});
    }
    Segment& back = segments_.back();
    const size_t n = std::min(back.capacity - back.used, data.size());
    std::memcpy(back.data.get() + back.used, data.data(), n);
    back.used += n;
    size_ += n;
    data = data.subspan(n);
  }
}

size_t BlockQueue::read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && size_ > 0) {
    // While size_ is above zero the front segment has unread bytes, since drop removes a segment
    // as soon as it is used up.
    const Segment& front = segments_.front();
    const size_t n = std::min(out.size() - done, front.used - head_);
    std::memcpy(out.data() + done, front.data.get() + head_, n);
    done += n;
    drop(n);
  }
  return done;
}

void BlockQueue::drop(size_t n) {
  n = std::min(n, size_);
  while (n > 0) {
    Segment& front = segments_.front();
    const size_t k = std::min(n, front.used - head_);
    head_ += k;
    size_ -= k;
    n -= k;
    // A segment all of whose bytes are gone goes, even one that could still take more.
    if (head_ == front.used) {
      release(front);
      segments_.pop_front();
      head_ = 0;
    }
  }
}

size_t BlockQueue::vecs(size_t from, ngtcp2_vec* out, size_t max) const {
  size_t n = 0;
  // Counted from the start of the front segment, dropped bytes included. With head_ 10, from 100
  // and 80 bytes used in front, skip is 110, so the first vector starts 30 bytes into the second
  // segment.
  size_t skip = head_ + from;
  for (const auto& s : segments_) {
    if (n == max) break;
    if (skip >= s.used) {
      skip -= s.used;
      continue;
    }
    out[n].base = s.data.get() + skip;
    out[n].len = s.used - skip;
    ++n;
    skip = 0;
  }
  return n;
}

void BlockQueue::clear() {
  for (auto& s : segments_) release(s);
  segments_.clear();
  head_ = 0;
  size_ = 0;
}

void BlockQueue::release(Segment& s) {
  // append takes only blocks of this capacity from the pool. A smaller one given back would later
  // be handed out as a full block and overrun.
  if (s.capacity == kBlock) pool_.give(std::move(s.data));
}

}  // namespace korvel::libp2p::quic
