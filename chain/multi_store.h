#pragma once
// One store per module, named by a store key; branches of the whole set.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "chain/cache_store.h"
#include "chain/mem_store.h"

namespace korvel::chain {

// Names one module's store. Made only by RootMultiStore::mount; compared by identity.
class StoreKey {
 public:
  const std::string& name() const { return name_; }
  size_t index() const { return index_; }

 private:
  friend class RootMultiStore;
  StoreKey(std::string name, size_t index) : name_(std::move(name)), index_(index) {}
  std::string name_;
  size_t index_;
};

class MultiStore {
 public:
  virtual ~MultiStore() = default;
  virtual KVStore& store(const StoreKey& key) = 0;
};

// The committed stores.
class RootMultiStore final : public MultiStore {
 public:
  // Mounting a name twice gives the same key.
  const StoreKey& mount(const std::string& name);
  const StoreKey* find(const std::string& name) const;
  const std::deque<StoreKey>& keys() const { return keys_; }

  KVStore& store(const StoreKey& key) override;
  MemStore& memStore(const StoreKey& key);
  const MemStore& memStore(const StoreKey& key) const;

  // A read-only view of every store as it is now; safe to take from any thread while the
  // runner thread is not mounting.
  std::unique_ptr<MultiStore> snapshot() const;

 private:
  std::deque<StoreKey> keys_;
  std::vector<std::unique_ptr<MemStore>> stores_;
};

// A branch over a parent multi-store; each module's branch is made on first use.
class CacheMultiStore final : public MultiStore {
 public:
  explicit CacheMultiStore(MultiStore& parent, bool readOnly = false)
      : parent_(parent), readOnly_(readOnly) {}
  KVStore& store(const StoreKey& key) override;
  // Applies every buffered write to the parent and empties the branch.
  void write();

 private:
  MultiStore& parent_;
  bool readOnly_;
  std::vector<std::unique_ptr<CacheStore>> stores_;  // by key index
};

}  // namespace korvel::chain
