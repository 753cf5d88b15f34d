/*
 * Encodes and decodes unsigned varints; the parsing rules sit in peekUvarint, decodeUvarint turns
 * its nullopt into an error, and takeUvarint moves the caller's view only once decoding succeeded.
 */
#include "libp2p/multiformats/varint.h"

namespace korvel::libp2p {

size_t uvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void appendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits: 300 gives 0xac, then 300 >> 7 = 2 ends the loop as 0x02.
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

Bytes encodeUvarint(uint64_t v) {
  Bytes out;
  out.reserve(uvarintSize(v));
  appendUvarint(out, v);
  return out;
}

Result<std::optional<Uvarint>> peekUvarint(BytesView in) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxUvarintSize; ++i) {
    // Tested before the read, so input ending early is nullopt, while nine continued bytes leave
    // the loop for the length error.
    if (i == in.size()) return std::optional<Uvarint>();
    uint8_t b = in[i];
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero after others adds nothing: a shorter form exists.
      if (b == 0 && i > 0) return fail("varint not minimally encoded");
      return std::optional<Uvarint>(Uvarint{value, i + 1});
    }
  }
  return fail("varint longer than 9 bytes");
}

Result<Uvarint> decodeUvarint(BytesView in) {
  auto r = peekUvarint(in);
  if (!r) return fail(r.error());
  if (!*r) return fail("varint truncated");
  return **r;
}

Result<uint64_t> takeUvarint(BytesView& in) {
  auto r = decodeUvarint(in);
  if (!r) return fail(r.error());
  in = in.subspan(r->size);
  return r->value;
}

}  // namespace korvel::libp2p
