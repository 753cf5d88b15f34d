/*
 * Names the numbers that tell hash functions, the CID version and content types apart in binary
 * data.
 */
#pragma once
// Multicodec numbers this code uses.

#include <cstdint>

namespace korvel::libp2p::multicodec {

inline constexpr uint64_t kIdentity = 0x00;
inline constexpr uint64_t kSha2_256 = 0x12;
inline constexpr uint64_t kCidV1 = 0x01;
inline constexpr uint64_t kRaw = 0x55;
inline constexpr uint64_t kDagPb = 0x70;
inline constexpr uint64_t kLibp2pKey = 0x72;
// From here on the uvarint form takes two bytes: 0x0301 becomes 81 06.
inline constexpr uint64_t kLibp2pPeerRecord = 0x0301;
inline constexpr uint64_t kLibp2pRelayRsvp = 0x0302;

}  // namespace korvel::libp2p::multicodec
