#pragma once
// json::parse for texts that carry long strings, such as the base64 values of chain answers:
// the same document, and a parse error for every text json::parse refuses (its position may
// differ), but a long string value of plain ASCII (no escape, no control character) is copied
// whole instead of going through the lexer a character at a time.

#include <string_view>

#include <nlohmann/json.hpp>

namespace korvel {

nlohmann::json parseJsonWithBulkStrings(std::string_view text);

}  // namespace korvel
