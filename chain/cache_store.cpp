/*
 * Answers reads from a buffer of writes laid over a parent store, and passes the buffer on when
 * write is called. Single lookups check the buffer first and treat a tombstone as a missing key;
 * range reads merge the two sorted sides. Until write runs, the parent sees neither the new values
 * nor the removals.
 */
#include "chain/cache_store.h"

namespace korvel::chain {

namespace {

// Merges the branch's buffered entries over the parent's; the buffer wins on equal keys and
// its tombstones hide the parent's entries. Both sides are snapshots taken at open.
class MergeIterator final : public Iterator {
 public:
  MergeIterator(const PersistentMap& buffer, std::unique_ptr<Iterator> parent, BytesView start,
                BytesView end)
      : cache_(buffer, start, end), parent_(std::move(parent)) {
    settle();
  }

  bool valid() const override { return current_ != Source::None; }

  void next() override {
    if (current_ == Source::Cache) {
      cache_.next();
    } else if (current_ == Source::Parent) {
      parent_->next();
    }
    settle();
  }

  BytesView key() const override {
    return current_ == Source::Cache ? cache_.entry().key() : parent_->key();
  }
  BytesView value() const override {
    return current_ == Source::Cache ? cache_.entry().value() : parent_->value();
  }

 private:
  enum class Source { None, Cache, Parent };

  // Picks the smaller key of the two sides. With a removed and b set to 2 in the buffer, and a, b
  // and c all 1 in the parent, iteration gives b as 2 and then c as 1.
  void settle() {
    for (;;) {
      bool cacheOk = cache_.valid();
      bool parentOk = parent_->valid();
      if (cacheOk) {
        // An exhausted parent counts as larger, so the remaining buffer entries still come out.
        int c = parentOk ? compareBytes(cache_.entry().key(), parent_->key()) : -1;
        if (c <= 0) {
          // The parent's entry must be passed over even when the buffer's is a tombstone, or the
          // next round would yield the hidden key.
          if (c == 0) parent_->next();
          if (cache_.entry().tombstone()) {
            cache_.next();
            continue;
          }
          current_ = Source::Cache;
          return;
        }
      }
      current_ = parentOk ? Source::Parent : Source::None;
      return;
    }
  }

  PersistentMap::Cursor cache_;
  std::unique_ptr<Iterator> parent_;
  Source current_ = Source::None;
};

}  // namespace

std::optional<Bytes> CacheStore::get(BytesView key) const {
  if (const auto* e = buffer_.find(key)) {
    if (e->tombstone()) return std::nullopt;
    return Bytes(e->value().begin(), e->value().end());
  }
  return parent_.get(key);
}

bool CacheStore::has(BytesView key) const {
  if (const auto* e = buffer_.find(key)) return !e->tombstone();
  return parent_.has(key);
}

void CacheStore::set(BytesView key, BytesView value) {
  if (readOnly_) throw ReadOnlyWrite();
  checkKey(key);
  buffer_.insert(key, value);
}

void CacheStore::remove(BytesView key) {
  if (readOnly_) throw ReadOnlyWrite();
  if (key.empty()) return;
  buffer_.insert(key, {}, true);
}

std::unique_ptr<Iterator> CacheStore::iterator(BytesView start, BytesView end) const {
  return std::make_unique<MergeIterator>(buffer_, parent_.iterator(start, end), start, end);
}

void CacheStore::write() {
  if (buffer_.empty()) return;
  PersistentMap pending = std::move(buffer_);
  // Clearing after the move is needed because a moved-from map need not be empty.
  buffer_.clear();
  for (PersistentMap::Cursor c(pending, {}, {}); c.valid(); c.next()) {
    const auto& e = c.entry();
    if (e.tombstone()) {
      parent_.remove(e.key());
    } else {
      parent_.set(e.key(), e.value());
    }
  }
}

}  // namespace korvel::chain
