#pragma once
// Unsigned varints as multiformats writes them: 7 bits a byte, low group first, high bit set
// on every byte but the last. At most 9 bytes (63 bits), and only the minimal form is read.

#include <cstdint>
#include <optional>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

inline constexpr size_t kMaxUvarintSize = 9;
inline constexpr uint64_t kMaxUvarint = (uint64_t{1} << 63) - 1;

// Bytes that encodeUvarint(v) takes.
size_t uvarintSize(uint64_t v);
// v must not exceed kMaxUvarint (callers encode codes and lengths).
void appendUvarint(Bytes& out, uint64_t v);
Bytes encodeUvarint(uint64_t v);

struct Uvarint {
  uint64_t value = 0;
  size_t size = 0;  // bytes it took
};

// Reads a varint at the start of in. nullopt while in holds only a prefix of a valid varint
// (for stream readers that wait for more bytes); an error for a varint longer than 9 bytes or
// not in its minimal form.
Result<std::optional<Uvarint>> peekUvarint(BytesView in);
// The same, but a truncated varint is an error too.
Result<Uvarint> decodeUvarint(BytesView in);
// Reads a varint from the front of in and advances in past it.
Result<uint64_t> takeUvarint(BytesView& in);

}  // namespace korvel::libp2p
