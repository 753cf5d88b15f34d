#pragma once
// The client of the shard upload protocol: one stream carries one header, the shard bytes and
// the miner's answer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "libp2p/host/host.h"
#include "util/context.h"

namespace korvel::p2pnet {

// The whole stream's time when the context sets none, and each piece's write time.
inline constexpr std::chrono::seconds kUploadStreamTimeout{120};
inline constexpr std::chrono::seconds kUploadPieceTimeout{30};

// The stream deadline of an upload under ctx: its deadline, else now + 120 s.
libp2p::TimePoint uploadDeadline(const Context& ctx);

// Uploads shard (1 byte to 64 MiB) with its upload document meta (JSON) to peer and returns
// the miner's answer for status 0, else "miner rejected upload[: %s]". A stop of ctx resets
// the stream. Blocks: never call it from a thread that runs the host's executor.
Result<std::string> UploadShardChunk(const Context& ctx, const std::shared_ptr<libp2p::Host>& host,
                                     const libp2p::PeerId& peer,
                                     std::span<const libp2p::Multiaddr> addrs,
                                     std::string_view meta, BytesView shard, int64_t offset,
                                     bool final);

}  // namespace korvel::p2pnet
