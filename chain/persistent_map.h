#pragma once
// An ordered map of byte keys whose copies share structure: a copy costs O(1) and never sees
// later writes to the original. Stores keep their contents in one so that an iterator can hold
// a snapshot while the store goes on changing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/bytes.h"

namespace korvel::chain {

// Unsigned lexicographic order of byte strings, the order of every store.
int compareBytes(BytesView a, BytesView b);

struct PersistentMapAccess;
class PersistentMapCursor;

class PersistentMap {
 public:
  // An immutable tree node; its key and value bytes live in the same allocation, so a walk
  // touches one block per entry.
  class Entry {
   public:
    BytesView key() const { return {bytes(), keyLen_}; }
    BytesView value() const { return {bytes() + keyLen_, valueLen_}; }
    bool tombstone() const { return tombstone_; }  // a branch's record that the key was removed

   private:
    friend class PersistentMap;
    friend struct PersistentMapAccess;
    friend class PersistentMapCursor;
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }

    mutable std::atomic<uint32_t> refs_{1};
    uint8_t height_ = 1;
    bool tombstone_ = false;
    uint32_t keyLen_ = 0;
    uint32_t valueLen_ = 0;
    const Entry* left_ = nullptr;  // each child holds one reference
    const Entry* right_ = nullptr;
  };

  PersistentMap() = default;
  PersistentMap(const PersistentMap& o);
  PersistentMap(PersistentMap&& o) noexcept;
  PersistentMap& operator=(PersistentMap o) noexcept;
  ~PersistentMap();

  const Entry* find(BytesView key) const;
  void insert(BytesView key, BytesView value, bool tombstone = false);
  bool erase(BytesView key);
  void clear();
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Ascending walk over [start, end) of the map as it was when the cursor was made; an empty
  // end means no upper bound. The cursor keeps that version alive.
  using Cursor = PersistentMapCursor;

 private:
  friend class PersistentMapCursor;
  const Entry* root_ = nullptr;  // holds one reference
  size_t size_ = 0;
};

class PersistentMapCursor {
 public:
  PersistentMapCursor(const PersistentMap& map, BytesView start, BytesView end);
  bool valid() const;
  void next();
  const PersistentMap::Entry& entry() const { return *stack_.back(); }

 private:
  PersistentMap snapshot_;
  std::vector<const PersistentMap::Entry*> stack_;
  Bytes end_;
};

}  // namespace korvel::chain
