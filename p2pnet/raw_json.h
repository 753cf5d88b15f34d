#pragma once
// JSON values carried as they stand inside the shard protocols' headers: the upload document
// is embedded in the upload header as JSON, not as a string, and reaches the daemon byte for
// byte as the uploader wrote it.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::p2pnet {

// The text of the value of the last top-level member named key of a valid JSON object, as
// written (no white space around it); nullopt when there is none. doc must be valid JSON.
std::optional<std::string_view> rawMember(std::string_view doc, std::string_view key);

// The value without insignificant white space, with <, >, & and U+2028, U+2029 inside strings
// written as \u escapes (the way the common encoder embeds raw values). Everything else stays
// as written. Fails when raw is not one valid JSON value.
Result<std::string> compactJson(std::string_view raw);

}  // namespace korvel::p2pnet
