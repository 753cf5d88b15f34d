/*
 * Writes length-prefixed messages and finds them again at the front of a receive buffer, without
 * copying the payload; the caller drops `consumed` bytes before it looks for the next one.
 */
#include "libp2p/multiformats/framing.h"

#include "libp2p/multiformats/varint.h"

namespace korvel::libp2p {

void appendFramed(Bytes& out, BytesView payload) {
  appendUvarint(out, payload.size());
  append(out, payload);
}

Bytes frameMessage(BytesView payload) {
  Bytes out;
  out.reserve(uvarintSize(payload.size()) + payload.size());
  appendFramed(out, payload);
  return out;
}

Result<std::optional<Frame>> parseFrame(BytesView buffer, size_t maxSize) {
  auto prefix = peekUvarint(buffer);
  if (!prefix) return fail(wrap(prefix.error(), "message length"));
  if (!*prefix) return std::optional<Frame>();
  uint64_t length = (*prefix)->value;
  if (length > maxSize) return failf("message too large: {} bytes > {}", length, maxSize);
  size_t start = (*prefix)->size;
  // Subtracting keeps the comparison free of overflow, as start + length might not be. For a
  // 300-byte payload the prefix takes 2 bytes and consumed is 302.
  if (buffer.size() - start < length) return std::optional<Frame>();
  return std::optional<Frame>(Frame{buffer.subspan(start, static_cast<size_t>(length)),
                                    start + static_cast<size_t>(length)});
}

}  // namespace korvel::libp2p
