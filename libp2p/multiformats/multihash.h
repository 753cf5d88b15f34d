#pragma once
// Multihash: uvarint(hash code) ‖ uvarint(digest length) ‖ digest.

#include <compare>
#include <cstdint>
#include <functional>

#include "libp2p/multiformats/multicodec.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

class Multihash {
 public:
  // Digest lengths above this are refused when decoding.
  static constexpr size_t kMaxDigestSize = 4096;

  // The whole of in must be one multihash. The digest length is not checked against the code
  // (callers that care check digest().size()).
  static Result<Multihash> decode(BytesView in);
  static Multihash wrap(uint64_t code, BytesView digest);
  // Identity multihash: the data itself as digest.
  static Multihash identity(BytesView data);
  static Multihash sha2_256(BytesView data);

  uint64_t code() const { return code_; }
  BytesView digest() const { return BytesView(bytes_).subspan(digestOffset_); }
  // The encoded form.
  const Bytes& bytes() const { return bytes_; }

  bool operator==(const Multihash& o) const { return bytes_ == o.bytes_; }
  std::strong_ordering operator<=>(const Multihash& o) const { return bytes_ <=> o.bytes_; }

 private:
  Multihash() = default;
  uint64_t code_ = 0;
  size_t digestOffset_ = 0;
  Bytes bytes_;
};

}  // namespace korvel::libp2p

template <>
struct std::hash<korvel::libp2p::Multihash> {
  size_t operator()(const korvel::libp2p::Multihash& m) const noexcept;
};
