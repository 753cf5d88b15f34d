#pragma once
// multistream-select 1.0: both sides announce "/multistream/1.0.0", the initiator proposes
// protocols one at a time, the responder echoes the one it takes or answers "na". Messages
// are uvarint(len) ‖ text ‖ "\n", read exactly, so data the initiator sent right after its
// proposal (optimistic select) stays in the stream for the protocol.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "libp2p/io/byte_stream.h"

namespace korvel::libp2p::mss {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNa = "na";
// Longest protocol message accepted, newline included (what other implementations allow).
inline constexpr size_t kMaxMessage = 1024;
// Proposals a responder answers "na" to before it gives up.
inline constexpr int kMaxProposals = 32;

// uvarint(len(text) + 1) ‖ text ‖ "\n".
Bytes encodeMessage(std::string_view text);
Task<Result<std::string>> readMessage(ByteStream& s);

// Initiator: the header and the first proposal go out in one write. Returns the protocol the
// responder took; "protocols not supported: [...]" when it refused them all.
Task<Result<std::string>> select(ByteStream& s, std::span<const std::string> protocols);

// Responder: announces itself and answers proposals until `supports` takes one.
Task<Result<std::string>> handle(ByteStream& s, std::function<bool(std::string_view)> supports);

}  // namespace korvel::libp2p::mss
