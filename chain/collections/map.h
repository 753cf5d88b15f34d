#pragma once
// Typed collections over one module store: Map (key to value) and KeySet (keys only), each
// under its own key prefix. Keys and values go through the codecs of key_codec.h and
// value_codec.h, so the raw store bytes are fixed by those codecs.

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "chain/collections/key_codec.h"
#include "chain/collections/value_codec.h"
#include "chain/context.h"
#include "chain/store.h"

namespace korvel::chain::collections {

// Raw key bounds after the collection prefix: [start, end), an empty end meaning the end of the
// collection.
struct Range {
  Bytes start;
  Bytes end;

  static Range all() { return {}; }
  // Every key whose raw bytes start with prefix.
  static Range prefixed(BytesView prefix) {
    Bytes p(prefix.begin(), prefix.end());
    Bytes e = PrefixEnd(p);
    return {std::move(p), std::move(e)};
  }
  static Range raw(BytesView start, BytesView end) {
    return {Bytes(start.begin(), start.end()), Bytes(end.begin(), end.end())};
  }
};

namespace detail {

template <class K>
struct FirstPart {
  using type = K;
};
template <class A, class B>
struct FirstPart<std::pair<A, B>> {
  using type = A;
};
template <class A, class B, class C>
struct FirstPart<std::tuple<A, B, C>> {
  using type = A;
};

struct NoPart {};
template <class K>
struct SecondPart {
  using type = NoPart;
};
template <class A, class B, class C>
struct SecondPart<std::tuple<A, B, C>> {
  using type = B;
};
template <class K>
inline constexpr bool kIsTriple = !std::is_same_v<typename SecondPart<K>::type, NoPart>;

}  // namespace detail

// Walks keys in ascending raw order; the underlying store iterator sees a snapshot taken at
// open and is closed with this object.
template <class K, class V>
class CollectionIterator {
 public:
  CollectionIterator(std::unique_ptr<Iterator> it, size_t prefixLen)
      : it_(std::move(it)), prefixLen_(prefixLen) {}

  bool valid() const { return it_->valid(); }
  void next() { it_->next(); }
  // The key bytes after the collection prefix.
  BytesView rawKey() const { return it_->key().subspan(prefixLen_); }
  BytesView rawValue() const { return it_->value(); }
  Result<K> key() const { return decodeKey<K>(rawKey()); }
  Result<V> value() const { return ValueCodec<V>::decode(rawValue()); }

 private:
  std::unique_ptr<Iterator> it_;
  size_t prefixLen_;
};

struct NoValue {};

template <>
struct ValueCodec<NoValue> {
  static Bytes encode(const NoValue&) { return {}; }
  static Result<NoValue> decode(BytesView) { return NoValue{}; }
};

template <class K, class V>
class Map {
 public:
  using First = typename detail::FirstPart<K>::type;
  using Second = typename detail::SecondPart<K>::type;

  Map(const StoreKey& store, Bytes prefix, std::string name)
      : store_(&store), prefix_(std::move(prefix)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  const Bytes& prefix() const { return prefix_; }

  Result<void> set(const Context& ctx, const K& k, const V& v) const {
    auto key = storeKey(k);
    if (!key) return fail(key.error());
    ctx.store(*store_).set(*key, ValueCodec<V>::encode(v));
    return {};
  }

  // ErrNotFound when absent; ErrEncoding when the stored value does not decode.
  Result<V> get(const Context& ctx, const K& k) const {
    auto key = storeKey(k);
    if (!key) return fail(key.error());
    auto raw = ctx.store(*store_).get(*key);
    if (!raw) return fail(wrapf(ErrNotFound, "key not found in {}", name_));
    return ValueCodec<V>::decode(*raw);
  }

  Result<bool> has(const Context& ctx, const K& k) const {
    auto key = storeKey(k);
    if (!key) return fail(key.error());
    return ctx.store(*store_).has(*key);
  }

  // Removing an absent key does nothing.
  Result<void> remove(const Context& ctx, const K& k) const {
    auto key = storeKey(k);
    if (!key) return fail(key.error());
    ctx.store(*store_).remove(*key);
    return {};
  }

  CollectionIterator<K, V> iterate(const Context& ctx, const Range& r = Range::all()) const {
    Bytes start = concat(prefix_, r.start);
    Bytes end = r.end.empty() ? PrefixEnd(prefix_) : concat(prefix_, r.end);
    return CollectionIterator<K, V>(ctx.store(*store_).iterator(start, end), prefix_.size());
  }

  // Every key whose first part is first (for pair and triple keys).
  Result<Range> prefixRange(const First& first) const {
    Bytes p;
    if (auto e = KeyCodec<First>::encode(p, first, false); !e) return fail(e.error());
    return Range::prefixed(p);
  }
  // Every key whose first two parts are these (for triple keys).
  Result<Range> prefixRange(const First& first,
                            const Second& second) const requires detail::kIsTriple<K> {
    Bytes p;
    if (auto e = KeyCodec<First>::encode(p, first, false); !e) return fail(e.error());
    if (auto e = KeyCodec<Second>::encode(p, second, false); !e) return fail(e.error());
    return Range::prefixed(p);
  }

  // Calls fn(key, value) in key order until it returns true (stop) or an error; fn may return
  // bool or Result<bool>. A key or value that does not decode ends the walk with its error.
  template <class F>
  Result<void> walk(const Context& ctx, const Range& r, F&& fn) const {
    for (auto it = iterate(ctx, r); it.valid(); it.next()) {
      auto k = it.key();
      if (!k) return fail(k.error());
      auto v = it.value();
      if (!v) return fail(v.error());
      if constexpr (std::is_same_v<std::invoke_result_t<F&, const K&, const V&>, bool>) {
        if (fn(*k, *v)) return {};
      } else {
        auto stop = fn(*k, *v);
        if (!stop) return fail(stop.error());
        if (*stop) return {};
      }
    }
    return {};
  }

  Result<Bytes> encodeKey(const K& k) const { return collections::encodeKey<K>(k); }
  Result<K> decodeKey(BytesView raw) const { return collections::decodeKey<K>(raw); }

 private:
  Result<Bytes> storeKey(const K& k) const {
    Bytes out = prefix_;
    if (auto r = KeyCodec<K>::encode(out, k, true); !r) return fail(r.error());
    return out;
  }

  const StoreKey* store_;
  Bytes prefix_;
  std::string name_;
};

// Keys only; each stored with an empty value.
template <class K>
class KeySet {
 public:
  using First = typename detail::FirstPart<K>::type;
  using Second = typename detail::SecondPart<K>::type;

  KeySet(const StoreKey& store, Bytes prefix, std::string name)
      : map_(store, std::move(prefix), std::move(name)) {}

  const std::string& name() const { return map_.name(); }
  const Bytes& prefix() const { return map_.prefix(); }

  Result<void> set(const Context& ctx, const K& k) const { return map_.set(ctx, k, NoValue{}); }
  Result<bool> has(const Context& ctx, const K& k) const { return map_.has(ctx, k); }
  Result<void> remove(const Context& ctx, const K& k) const { return map_.remove(ctx, k); }

  CollectionIterator<K, NoValue> iterate(const Context& ctx, const Range& r = Range::all()) const {
    return map_.iterate(ctx, r);
  }
  Result<Range> prefixRange(const First& first) const { return map_.prefixRange(first); }
  Result<Range> prefixRange(const First& first,
                            const Second& second) const requires detail::kIsTriple<K> {
    return map_.prefixRange(first, second);
  }

  // fn(key) in key order until it returns true or an error; fn may return bool or Result<bool>.
  template <class F>
  Result<void> walk(const Context& ctx, const Range& r, F&& fn) const {
    return map_.walk(ctx, r, [&fn](const K& k, const NoValue&) { return fn(k); });
  }

  Result<Bytes> encodeKey(const K& k) const { return map_.encodeKey(k); }
  Result<K> decodeKey(BytesView raw) const { return map_.decodeKey(raw); }

 private:
  Map<K, NoValue> map_;
};

// A counter under one key, stored as 8 bytes big-endian; absent reads as 0.
class Sequence {
 public:
  Sequence(const StoreKey& store, Bytes key, std::string name)
      : store_(&store), key_(std::move(key)), name_(std::move(name)) {}

  Result<uint64_t> peek(const Context& ctx) const {
    auto raw = ctx.store(*store_).get(key_);
    if (!raw) return uint64_t{0};
    return ValueCodec<uint64_t>::decode(*raw);
  }
  // The current value; the stored value moves on by one.
  Result<uint64_t> next(const Context& ctx) const {
    auto v = peek(ctx);
    if (!v) return v;
    if (*v == UINT64_MAX) return fail(wrapf(ErrEncoding, "sequence {} is exhausted", name_));
    ctx.store(*store_).set(key_, ValueCodec<uint64_t>::encode(*v + 1));
    return v;
  }
  Result<void> set(const Context& ctx, uint64_t v) const {
    ctx.store(*store_).set(key_, ValueCodec<uint64_t>::encode(v));
    return {};
  }

 private:
  const StoreKey* store_;
  Bytes key_;
  std::string name_;
};

}  // namespace korvel::chain::collections
