#pragma once
// The stream steps of the shard upload protocol that both ends share: the body read and
// written under an idle time per step and an overall deadline, and the refusal answer.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "libp2p/io/byte_stream.h"
#include "p2pnet/hash_behind.h"

namespace korvel::p2pnet {

inline constexpr size_t kUploadPiece = 32'768;

// Exactly body.size() bytes into body. Before each read the read deadline is the earlier of
// now + idle and deadline; the first read error is returned (what was read is dropped).
// hashing, when given, learns of each piece as it arrives.
libp2p::Task<Result<>> readUploadBody(libp2p::MuxedStream& s, std::span<uint8_t> body,
                                      std::chrono::milliseconds idle, libp2p::TimePoint deadline,
                                      HashBehind* hashing = nullptr);

// data in pieces of at most kUploadPiece bytes, each under a write deadline of the earlier of
// now + idle and deadline; the first write error is returned.
libp2p::Task<Result<>> writeShardBody(libp2p::MuxedStream& s, BytesView data,
                                      std::chrono::milliseconds idle, libp2p::TimePoint deadline);

// The status byte, then, only when that was written, {"error": message} length-prefixed.
// Failures are not reported: the stream is closed after it anyway.
libp2p::Task<void> writeUploadStatus(libp2p::MuxedStream& s, uint8_t status,
                                     std::string_view message);

}  // namespace korvel::p2pnet
