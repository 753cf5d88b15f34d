#pragma once
// The messages of the shard protocols: an unsigned varint length, then that many bytes. The
// reader refuses a length above its limit before it reads (or waits for) any of the body.

#include <cstddef>

#include "libp2p/io/byte_stream.h"

namespace korvel::p2pnet {

inline constexpr size_t kMaxMessageSize = 65'536;

// "message too large: %d bytes > %d" for a longer length, else the stream's read error.
libp2p::Task<Result<Bytes>> readLengthPrefixed(libp2p::ByteStream& s,
                                               size_t maxSize = kMaxMessageSize);
libp2p::Task<Result<>> writeLengthPrefixed(libp2p::ByteStream& s, BytesView payload);

}  // namespace korvel::p2pnet
