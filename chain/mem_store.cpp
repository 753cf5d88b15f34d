/*
 * Implements the live store and its read-only snapshots over the same persistent map, with one
 * iterator type for both. Writes to MemStore and the copy made by snapshot take the mutex; its
 * reads do not, so they belong on the writing thread.
 */
#include "chain/mem_store.h"

namespace korvel::chain {

namespace {

class MapIterator final : public Iterator {
 public:
  MapIterator(const PersistentMap& map, BytesView start, BytesView end)
      : cursor_(map, start, end) {}
  bool valid() const override { return cursor_.valid(); }
  void next() override { cursor_.next(); }
  // The view comes from the cursor's current entry, so call this only while valid() is true, and
  // copy the bytes if they must outlast the iterator.
  BytesView key() const override { return cursor_.entry().key(); }
  BytesView value() const override { return cursor_.entry().value(); }

 private:
  PersistentMap::Cursor cursor_;
};

}  // namespace

std::unique_ptr<Iterator> mapIterator(const PersistentMap& map, BytesView start, BytesView end) {
  return std::make_unique<MapIterator>(map, start, end);
}

std::optional<Bytes> MemStore::get(BytesView key) const {
  const auto* e = map_.find(key);
  if (e == nullptr) return std::nullopt;
  // Returns a copy, so the result stays good after the key is overwritten or removed.
  return Bytes(e->value().begin(), e->value().end());
}

bool MemStore::has(BytesView key) const { return map_.find(key) != nullptr; }

void MemStore::set(BytesView key, BytesView value) {
  // Tested before the lock is taken and before the map is touched.
  checkKey(key);
  std::lock_guard lock(mu_);
  map_.insert(key, value);
}

void MemStore::remove(BytesView key) {
  std::lock_guard lock(mu_);
  map_.erase(key);
}

std::unique_ptr<Iterator> MemStore::iterator(BytesView start, BytesView end) const {
  return mapIterator(map_, start, end);
}

PersistentMap MemStore::snapshot() const {
  // Without the lock, another thread could copy map_ while set or remove is replacing it.
  std::lock_guard lock(mu_);
  return map_;
}

std::optional<Bytes> SnapshotStore::get(BytesView key) const {
  const auto* e = map_.find(key);
  if (e == nullptr) return std::nullopt;
  return Bytes(e->value().begin(), e->value().end());
}

bool SnapshotStore::has(BytesView key) const { return map_.find(key) != nullptr; }

void SnapshotStore::set(BytesView, BytesView) { throw ReadOnlyWrite(); }

void SnapshotStore::remove(BytesView) { throw ReadOnlyWrite(); }

std::unique_ptr<Iterator> SnapshotStore::iterator(BytesView start, BytesView end) const {
  return mapIterator(map_, start, end);
}

}  // namespace korvel::chain
