#pragma once
// The messages of the shard protocols are uvarint-length-prefixed (libp2p::readFramed and
// writeFramed, which refuse a longer length before reading any of the body), at most this long.

#include <cstddef>

#include "libp2p/io/framed.h"

namespace korvel::p2pnet {

inline constexpr size_t kMaxMessageSize = 65'536;

}  // namespace korvel::p2pnet
