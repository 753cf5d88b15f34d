/*
 * Finds a module's store by its key's index, in the committed set, in a snapshot of it or in a
 * buffered branch. mount hands out the keys that the other lookups depend on.
 */
#include "chain/multi_store.h"

#include <stdexcept>
#include <utility>

namespace korvel::chain {

namespace {

class SnapshotMultiStore final : public MultiStore {
 public:
  explicit SnapshotMultiStore(std::vector<std::unique_ptr<SnapshotStore>> stores)
      : stores_(std::move(stores)) {}
  KVStore& store(const StoreKey& key) override {
    if (key.index() >= stores_.size()) throw std::out_of_range("store not mounted: " + key.name());
    return *stores_[key.index()];
  }

 private:
  std::vector<std::unique_ptr<SnapshotStore>> stores_;
};

}  // namespace

const StoreKey& RootMultiStore::mount(const std::string& name) {
  if (const auto* k = find(name)) return *k;
  // The index is the position in both keys_ and stores_, so the two must grow together. The deque
  // keeps earlier keys in place as it grows, which matters because callers hold references to
  // them.
  keys_.push_back(StoreKey(name, keys_.size()));
  stores_.push_back(std::make_unique<MemStore>());
  return keys_.back();
}

const StoreKey* RootMultiStore::find(const std::string& name) const {
  for (const auto& k : keys_) {
    if (k.name() == name) return &k;
  }
  return nullptr;
}

KVStore& RootMultiStore::store(const StoreKey& key) { return memStore(key); }

MemStore& RootMultiStore::memStore(const StoreKey& key) {
  return const_cast<MemStore&>(std::as_const(*this).memStore(key));
}

const MemStore& RootMultiStore::memStore(const StoreKey& key) const {
  // The bound is tested first so that keys_ is not read past its end. The address test then
  // refuses a key from another root or a copied key, even if its index fits.
  if (key.index() >= stores_.size() || &keys_[key.index()] != &key) {
    throw std::out_of_range("store not mounted: " + key.name());
  }
  return *stores_[key.index()];
}

std::unique_ptr<MultiStore> RootMultiStore::snapshot() const {
  std::vector<std::unique_ptr<SnapshotStore>> stores;
  stores.reserve(stores_.size());
  for (const auto& s : stores_) stores.push_back(std::make_unique<SnapshotStore>(s->snapshot()));
  return std::make_unique<SnapshotMultiStore>(std::move(stores));
}

KVStore& CacheMultiStore::store(const StoreKey& key) {
  // Fills the gap with null slots: a first use of index 3 makes slots 0 to 3 and a branch only in
  // the last. If the parent throws for an unmounted key, the slot stays null and write skips it.
  if (key.index() >= stores_.size()) stores_.resize(key.index() + 1);
  auto& s = stores_[key.index()];
  if (!s) s = std::make_unique<CacheStore>(parent_.store(key), readOnly_);
  return *s;
}

void CacheMultiStore::write() {
  for (auto& s : stores_) {
    if (s) s->write();
  }
}

}  // namespace korvel::chain
