#pragma once
// The %q text of a string: double-quoted, with backslash escapes for the quote, the
// backslash, control characters, non-printable runes and bytes that are not UTF-8.
// Printable Unicode stays as it is. Error and log texts quote user input this way.

#include <string>
#include <string_view>

namespace korvel {

std::string quote(std::string_view text);
void appendQuoted(std::string& out, std::string_view text);

}  // namespace korvel
