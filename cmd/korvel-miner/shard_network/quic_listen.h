#pragma once
// The QUIC listen address the shard network would serve beside its TCP one.

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::miner {

// quicListen trimmed when not blank; else the QUIC form of listen; else
// "p2p QUIC needs -p2p-listen or -p2p-quic-listen".
Result<std::string> resolveQUICListen(std::string_view listen, std::string_view quicListen);

}  // namespace korvel::miner
