#pragma once
// A branch of a store: writes are buffered here and reach the parent only on write().

#include "chain/persistent_map.h"
#include "chain/store.h"

namespace korvel::chain {

class CacheStore final : public KVStore {
 public:
  // A read-only branch (of a query context) throws ReadOnlyWrite on every write.
  explicit CacheStore(KVStore& parent, bool readOnly = false)
      : parent_(parent), readOnly_(readOnly) {}

  std::optional<Bytes> get(BytesView key) const override;
  bool has(BytesView key) const override;
  void set(BytesView key, BytesView value) override;
  void remove(BytesView key) override;
  std::unique_ptr<Iterator> iterator(BytesView start, BytesView end) const override;

  // Applies the buffered writes to the parent in key order and empties the buffer.
  void write();
  size_t pendingWrites() const { return buffer_.size(); }

 private:
  KVStore& parent_;
  bool readOnly_;
  PersistentMap buffer_;  // removed keys are tombstones
};

}  // namespace korvel::chain
