#pragma once
// The number inside an upload-session id of a genesis document.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::storage {

// The id read as a scan of "session_" and an unsigned decimal: after the prefix, white space is
// skipped (blanks, tabs, \v, \f, \r and the Unicode spaces; a line break ends the scan unread),
// then the digits are read as an unsigned 64-bit number, and whatever follows them is ignored.
// Nothing when the prefix or the digits are missing or the number does not fit 64 bits.
std::optional<uint64_t> parseGenesisSessionNumber(std::string_view sessionId);

}  // namespace korvel::storage
