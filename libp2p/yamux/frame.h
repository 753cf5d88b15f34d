#pragma once
// yamux frame headers: 12 bytes, big-endian: version, type, flags, stream id, length.

#include <array>
#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr uint16_t kFlagSyn = 1;
inline constexpr uint16_t kFlagAck = 2;
inline constexpr uint16_t kFlagFin = 4;
inline constexpr uint16_t kFlagRst = 8;

// GoAway codes.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

struct FrameHeader {
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;  // data bytes, window delta, ping value or GoAway code
};

std::array<uint8_t, kHeaderSize> encodeHeader(const FrameHeader& h);
void appendHeader(Bytes& out, const FrameHeader& h);
// Refuses a version other than 0 and an unknown type.
Result<FrameHeader> decodeHeader(BytesView in);

}  // namespace korvel::libp2p::yamux
