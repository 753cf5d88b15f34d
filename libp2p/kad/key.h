#pragma once
// Points of the DHT's key space: the SHA-256 of a key's bytes (a peer id's binary form, a
// multihash, a record key). Closeness is the XOR of two points read as a big-endian number.

#include <compare>

#include "crypto/hash.h"
#include "libp2p/crypto/peer_id.h"
#include "util/bytes.h"

namespace korvel::libp2p::kad {

using KeySpacePoint = Hash256;

KeySpacePoint keyPoint(BytesView key);
inline KeySpacePoint keyPoint(const PeerId& peer) { return keyPoint(peer.bytes()); }

KeySpacePoint xorDistance(const KeySpacePoint& a, const KeySpacePoint& b);
// Leading bits a and b share (256 when equal).
int commonPrefixLength(const KeySpacePoint& a, const KeySpacePoint& b);
// Orders a and b by their distance to target, nearer first.
std::strong_ordering compareDistance(const KeySpacePoint& target, const KeySpacePoint& a,
                                     const KeySpacePoint& b);

}  // namespace korvel::libp2p::kad
