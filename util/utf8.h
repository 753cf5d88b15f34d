#pragma once
// UTF-8 decoding one rune at a time, the way text escaping needs it: a byte that does not
// start a well-formed sequence (overlong, surrogate, above U+10FFFF, truncated) counts as one
// invalid byte, so escapers can show or replace exactly that byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

constexpr char32_t kReplacementRune = 0xFFFD;

struct DecodedRune {
  char32_t rune = kReplacementRune;  // kReplacementRune when !valid
  size_t width = 1;                  // bytes consumed; 1 for an invalid byte
  bool valid = false;
};

// Decodes the rune at the front of s (s must not be empty).
DecodedRune decodeRune(std::string_view s);

// Appends the UTF-8 encoding of a valid rune.
void appendRune(std::string& out, char32_t rune);

}  // namespace korvel
