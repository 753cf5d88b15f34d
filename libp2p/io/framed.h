#pragma once
// uvarint-length-prefixed messages read straight off a byte stream. Reads never go past the
// message, so whatever the peer sent after it (optimistic protocol data) stays in the stream.

#include "libp2p/io/byte_stream.h"

namespace korvel::libp2p {

// Exactly out.size() bytes; kEof before the first byte, "unexpected EOF" part way.
Task<Result<>> readExact(ByteStream& s, std::span<uint8_t> out);
Task<Result<uint64_t>> readUvarint(ByteStream& s);
// One message of at most maxSize bytes: "message too large: %d bytes > %d" otherwise.
Task<Result<Bytes>> readFramed(ByteStream& s, size_t maxSize);
Task<Result<>> writeFramed(ByteStream& s, BytesView payload);

}  // namespace korvel::libp2p
