/*
 * Gives each supported value type a pair of static functions, encode to bytes and decode back,
 * chosen at compile time by specialization. Encoding cannot report failure, while decoding returns
 * a Result, so bytes that do not parse come back as an error wrapping ErrEncoding.
 */
#pragma once
// Value codecs of the typed collections: protobuf records (deterministic binary form), raw
// bytes, text, and big-endian uint64 counters.

#include <cstdint>
#include <string>
#include <type_traits>

#include <google/protobuf/message.h>

#include "chain/codec.h"
#include "chain/collections/errors.h"
#include "util/bytes.h"
#include "util/endian.h"

namespace korvel::chain::collections {

// Declared but not defined, so using a value type without a specialization fails to compile.
template <class T, class Enable = void>
struct ValueCodec;

template <class T>
struct ValueCodec<T, std::enable_if_t<std::is_base_of_v<google::protobuf::Message, T>>> {
  static Bytes encode(const T& v) { return chain::marshal(v); }
  static Result<T> decode(BytesView raw) {
    T v;
    if (!v.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
      return fail(wrapf(ErrEncoding, "decode {}", T::descriptor()->full_name()));
    }
    return v;
  }
};

template <>
struct ValueCodec<Bytes> {
  static Bytes encode(const Bytes& v) { return v; }
  static Result<Bytes> decode(BytesView raw) { return Bytes(raw.begin(), raw.end()); }
};

template <>
struct ValueCodec<std::string> {
  static Bytes encode(const std::string& v) { return toBytes(v); }
  static Result<std::string> decode(BytesView raw) { return std::string(asChars(raw)); }
};

template <>
struct ValueCodec<uint64_t> {
  static Bytes encode(uint64_t v) {
    auto a = be64(v);
    return Bytes(a.begin(), a.end());
  }
  static Result<uint64_t> decode(BytesView raw) {
    // Whatever readBE64 rejects is reported as ErrEncoding, with the reader's own message kept as
    // the detail.
    auto v = readBE64(raw);
    if (!v) return fail(wrap(ErrEncoding, v.error().text()));
    return *v;
  }
};

}  // namespace korvel::chain::collections
