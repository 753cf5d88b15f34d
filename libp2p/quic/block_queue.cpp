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
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(b));
}

void BlockQueue::append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    const size_t tail = (head_ + size_) % kBlock;
    if (head_ + size_ == blocks_.size() * kBlock) blocks_.push_back(pool_.take());
    const size_t n = std::min(kBlock - tail, data.size());
    std::memcpy(blocks_.back().get() + tail, data.data(), n);
    size_ += n;
    data = data.subspan(n);
  }
}

size_t BlockQueue::read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && size_ > 0) {
    const size_t n = std::min({out.size() - done, kBlock - head_, size_});
    std::memcpy(out.data() + done, blocks_.front().get() + head_, n);
    done += n;
    drop(n);
  }
  return done;
}

void BlockQueue::drop(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  head_ += n;
  while (head_ >= kBlock || (size_ == 0 && !blocks_.empty())) {
    pool_.give(std::move(blocks_.front()));
    blocks_.pop_front();
    head_ = head_ >= kBlock ? head_ - kBlock : 0;
  }
  if (size_ == 0) head_ = 0;
}

size_t BlockQueue::vecs(size_t from, ngtcp2_vec* out, size_t max) const {
  size_t n = 0;
  size_t pos = head_ + from;  // position counted from the start of blocks_.front()
  const size_t end = head_ + size_;
  while (n < max && pos < end) {
    const size_t block = pos / kBlock;
    const size_t off = pos % kBlock;
    const size_t len = std::min(kBlock - off, end - pos);
    out[n].base = blocks_[block].get() + off;
    out[n].len = len;
    ++n;
    pos += len;
  }
  return n;
}

void BlockQueue::clear() { drop(size_); }

}  // namespace korvel::libp2p::quic
