#pragma once
// The key-value store a module sees, and its iterators.

#include <memory>
#include <optional>
#include <stdexcept>

#include "util/bytes.h"

namespace korvel::chain {

// Ascending walk over a range. It sees the store as it was when the iterator was opened, so
// the store may be written during the walk. Closing is the destructor: hold it in a
// unique_ptr and every way out closes it.
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual bool valid() const = 0;
  virtual void next() = 0;
  // Both stay valid until the next call of next().
  virtual BytesView key() const = 0;
  virtual BytesView value() const = 0;
};

class KVStore {
 public:
  virtual ~KVStore() = default;
  // Absent is nullopt; a stored empty value is an empty Bytes.
  virtual std::optional<Bytes> get(BytesView key) const = 0;
  virtual bool has(BytesView key) const = 0;
  // An empty key is a programming fault and throws std::invalid_argument; empty values are
  // allowed. A read-only store throws ReadOnlyWrite.
  virtual void set(BytesView key, BytesView value) = 0;
  // Removing an absent key does nothing.
  virtual void remove(BytesView key) = 0;
  // Keys in [start, end), ascending; an empty end means no upper bound.
  virtual std::unique_ptr<Iterator> iterator(BytesView start, BytesView end) const = 0;
};

// A write reached a store of a read-only (query) context.
class ReadOnlyWrite : public std::logic_error {
 public:
  ReadOnlyWrite() : std::logic_error("write to a read-only store") {}
};

// The first key after every key that starts with prefix: the prefix with its last byte below
// 0xff raised by one and the rest dropped. Empty when there is no such key (empty prefix, or
// all bytes 0xff), which as a range end means no upper bound.
Bytes PrefixEnd(BytesView prefix);

std::unique_ptr<Iterator> prefixIterator(const KVStore& store, BytesView prefix);

// Throws std::invalid_argument for an empty key.
void checkKey(BytesView key);

}  // namespace korvel::chain
