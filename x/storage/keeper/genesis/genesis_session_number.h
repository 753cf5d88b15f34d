#pragma once
// The number inside an upload-session id of a genesis document.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::storage {

// "session_", then blanks (spaces, tabs, line breaks) skipped, then decimal digits read as an
// unsigned 64-bit number; whatever follows the digits is ignored. Nothing when the prefix or the
// digits are missing or the number does not fit 64 bits.
std::optional<uint64_t> parseGenesisSessionNumber(std::string_view sessionId);

}  // namespace korvel::storage
