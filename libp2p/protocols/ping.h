#pragma once
// ping (/ipfs/ping/1.0.0): the initiator sends 32 random bytes, the responder echoes them, as
// many times as the initiator likes until it closes.

#include <memory>

#include "libp2p/io/byte_stream.h"

namespace korvel::libp2p::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr size_t kPayloadSize = 32;

// Echoes until the peer closes its side, then closes.
Task<Result<>> serve(std::shared_ptr<MuxedStream> s);
// One round trip on an open ping stream.
Task<Result<Clock::duration>> once(MuxedStream& s);

}  // namespace korvel::libp2p::ping
