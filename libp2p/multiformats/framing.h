#pragma once
// uvarint-length-prefixed messages: uvarint(len) ‖ payload.

#include <cstdint>
#include <optional>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

void appendFramed(Bytes& out, BytesView payload);
Bytes frameMessage(BytesView payload);

struct Frame {
  BytesView payload;    // points into the buffer given to parseFrame
  size_t consumed = 0;  // prefix + payload
};

// Finds one message at the start of buffer. nullopt while buffer holds only part of it. A
// length above maxSize is refused as soon as the prefix is complete, before any payload
// arrives: "message too large: %d bytes > %d".
Result<std::optional<Frame>> parseFrame(BytesView buffer, size_t maxSize);

}  // namespace korvel::libp2p
