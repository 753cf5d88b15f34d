/*
 * Forwards length-prefixed reads and writes to libp2p's framed stream functions; the caller of a
 * read sets the size limit.
 */
#include "p2pnet/length_prefixed.h"

#include "libp2p/io/framed.h"

namespace korvel::p2pnet {

libp2p::Task<Result<Bytes>> readLengthPrefixed(libp2p::ByteStream& s, size_t maxSize) {
  co_return co_await libp2p::readFramed(s, maxSize);
}

libp2p::Task<Result<>> writeLengthPrefixed(libp2p::ByteStream& s, BytesView payload) {
  co_return co_await libp2p::writeFramed(s, payload);
}

}  // namespace korvel::p2pnet
