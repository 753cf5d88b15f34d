#pragma once
// Key codecs of the typed collections. Each key type has a terminal form (the last part of a
// key) and a non-terminal form (followed by more parts):
//   std::string  terminal: the bytes; non-terminal: the bytes + 0x00 (a 0x00 inside is refused)
//   uint32_t     4 bytes big-endian, both forms
//   uint64_t     8 bytes big-endian, both forms
//   std::pair<A, B>      A non-terminal, then B in the pair's own form
//   std::tuple<A, B, C>  A and B non-terminal, then C in the tuple's own form

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "chain/collections/errors.h"
#include "util/bytes.h"
#include "util/endian.h"

namespace korvel::chain::collections {

template <class T>
struct KeyCodec;

template <>
struct KeyCodec<std::string> {
  static Result<void> encode(Bytes& out, const std::string& v, bool terminal) {
    if (!terminal) {
      if (v.find('\0') != std::string::npos) {
        return fail(
            wrap(ErrEncoding, "a key text that is followed by more parts may not hold 0x00"));
      }
      append(out, asBytes(v));
      out.push_back(0x00);
      return {};
    }
    append(out, asBytes(v));
    return {};
  }
  // Consumes its part of in; a terminal part takes all of it.
  static Result<std::string> decode(BytesView& in, bool terminal) {
    if (terminal) {
      std::string v(asChars(in));
      in = in.subspan(in.size());
      return v;
    }
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == 0x00) {
        std::string v(asChars(in.first(i)));
        in = in.subspan(i + 1);
        return v;
      }
    }
    return fail(wrap(ErrEncoding, "key text without its 0x00 terminator"));
  }
};

template <class U, size_t N>
struct FixedWidthKeyCodec {
  static Result<void> encode(Bytes& out, U v, bool) {
    if constexpr (N == 4) {
      putBE32(out, v);
    } else {
      putBE64(out, v);
    }
    return {};
  }
  static Result<U> decode(BytesView& in, bool terminal) {
    if (in.size() < N || (terminal && in.size() != N)) {
      return fail(wrapf(ErrEncoding, "key integer of {} bytes, want {}", in.size(), N));
    }
    U v;
    if constexpr (N == 4) {
      v = loadBE32(in.data());
    } else {
      v = loadBE64(in.data());
    }
    in = in.subspan(N);
    return v;
  }
};

template <>
struct KeyCodec<uint32_t> : FixedWidthKeyCodec<uint32_t, 4> {};
template <>
struct KeyCodec<uint64_t> : FixedWidthKeyCodec<uint64_t, 8> {};

template <class A, class B>
struct KeyCodec<std::pair<A, B>> {
  static Result<void> encode(Bytes& out, const std::pair<A, B>& v, bool terminal) {
    if (auto r = KeyCodec<A>::encode(out, v.first, false); !r) return r;
    return KeyCodec<B>::encode(out, v.second, terminal);
  }
  static Result<std::pair<A, B>> decode(BytesView& in, bool terminal) {
    auto a = KeyCodec<A>::decode(in, false);
    if (!a) return fail(a.error());
    auto b = KeyCodec<B>::decode(in, terminal);
    if (!b) return fail(b.error());
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
};

template <class A, class B, class C>
struct KeyCodec<std::tuple<A, B, C>> {
  static Result<void> encode(Bytes& out, const std::tuple<A, B, C>& v, bool terminal) {
    if (auto r = KeyCodec<A>::encode(out, std::get<0>(v), false); !r) return r;
    if (auto r = KeyCodec<B>::encode(out, std::get<1>(v), false); !r) return r;
    return KeyCodec<C>::encode(out, std::get<2>(v), terminal);
  }
  static Result<std::tuple<A, B, C>> decode(BytesView& in, bool terminal) {
    auto a = KeyCodec<A>::decode(in, false);
    if (!a) return fail(a.error());
    auto b = KeyCodec<B>::decode(in, false);
    if (!b) return fail(b.error());
    auto c = KeyCodec<C>::decode(in, terminal);
    if (!c) return fail(c.error());
    return std::tuple<A, B, C>(std::move(*a), std::move(*b), std::move(*c));
  }
};

// The key bytes of k after the collection prefix (its terminal form).
template <class K>
Result<Bytes> encodeKey(const K& k) {
  Bytes out;
  if (auto r = KeyCodec<K>::encode(out, k, true); !r) return fail(r.error());
  return out;
}

// The key of raw key bytes (after the collection prefix); every byte must belong to the key.
template <class K>
Result<K> decodeKey(BytesView raw) {
  BytesView in = raw;
  auto k = KeyCodec<K>::decode(in, true);
  if (!k) return k;
  if (!in.empty()) return fail(wrapf(ErrEncoding, "{} bytes left after the key", in.size()));
  return k;
}

// The non-terminal form of the leading parts, for a walk over every key that starts with them.
template <class... Parts>
Result<Bytes> encodePrefix(const Parts&... parts) {
  Bytes out;
  Result<void> r;
  ((r = r ? KeyCodec<Parts>::encode(out, parts, false) : r), ...);
  if (!r) return fail(r.error());
  return out;
}

}  // namespace korvel::chain::collections
