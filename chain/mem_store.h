#pragma once
// The committed store of one module, and read-only snapshots of it for queries.

#include <mutex>

#include "chain/persistent_map.h"
#include "chain/store.h"

namespace korvel::chain {

// Written by one thread (the block runner); snapshot() may be taken from any thread, and a
// snapshot is read without locks because its nodes never change.
class MemStore final : public KVStore {
 public:
  std::optional<Bytes> get(BytesView key) const override;
  bool has(BytesView key) const override;
  void set(BytesView key, BytesView value) override;
  void remove(BytesView key) override;
  std::unique_ptr<Iterator> iterator(BytesView start, BytesView end) const override;

  PersistentMap snapshot() const;
  size_t size() const { return map_.size(); }

 private:
  mutable std::mutex mu_;  // guards replacing map_ against snapshot() from other threads
  PersistentMap map_;
};

// A fixed version of a store; every write throws ReadOnlyWrite.
class SnapshotStore final : public KVStore {
 public:
  explicit SnapshotStore(PersistentMap map) : map_(std::move(map)) {}
  std::optional<Bytes> get(BytesView key) const override;
  bool has(BytesView key) const override;
  void set(BytesView key, BytesView value) override;
  void remove(BytesView key) override;
  std::unique_ptr<Iterator> iterator(BytesView start, BytesView end) const override;

 private:
  PersistentMap map_;
};

// Iterator over a persistent map version that holds no tombstones.
std::unique_ptr<Iterator> mapIterator(const PersistentMap& map, BytesView start, BytesView end);

}  // namespace korvel::chain
