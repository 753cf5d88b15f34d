/*
 * Turns yamux frame headers into their 12 wire bytes and back, shifting byte by byte so that
 * neither the host's byte order nor the alignment of the buffer matters.
 */
#include "libp2p/yamux/frame.h"

namespace korvel::libp2p::yamux {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::array<uint8_t, kHeaderSize> encodeHeader(const FrameHeader& h) {
  std::array<uint8_t, kHeaderSize> out{};
  out[0] = kVersion;
  out[1] = static_cast<uint8_t>(h.type);
  put16(&out[2], h.flags);
  put32(&out[4], h.streamId);
  put32(&out[8], h.length);
  return out;
}

void appendHeader(Bytes& out, const FrameHeader& h) {
  auto b = encodeHeader(h);
  out.insert(out.end(), b.begin(), b.end());
}

Result<FrameHeader> decodeHeader(BytesView in) {
  // Checked before any indexing; bytes past the twelfth are ignored.
  if (in.size() < kHeaderSize) return fail("yamux: short frame header");
  if (in[0] != kVersion) return failf("yamux: unsupported version {}", in[0]);
  // Must come before the cast below, so that the type is one of the four FrameType values. Flags,
  // stream id and length pass through unjudged, for the session to check.
  if (in[1] > static_cast<uint8_t>(FrameType::kGoAway))
    return failf("yamux: unknown frame type {}", in[1]);
  FrameHeader h;
  h.type = static_cast<FrameType>(in[1]);
  // The bytes 00 05 give 5, which is SYN with FIN.
  h.flags = static_cast<uint16_t>((uint16_t{in[2]} << 8) | in[3]);
  h.streamId = get32(&in[4]);
  h.length = get32(&in[8]);
  return h;
}

}  // namespace korvel::libp2p::yamux
