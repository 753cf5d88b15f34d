/*
 * Converts between UTF-8 bytes and code points, one at a time. decodeRune takes the length from
 * the first byte, checks the rest and joins their payload bits; on failure it returns the default
 * result, whose width of 1 moves a caller on by one byte. appendRune goes the other way and does
 * not validate its input.
 */
#include "util/utf8.h"

namespace korvel {

DecodedRune decodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  // The bounds test comes first, so a truncated sequence is not read past its end.
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong ASCII. C3 A9 gives 3 << 6 | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {};
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {};
    // Second byte bounds keep out overlong forms (E0) and surrogates (ED).
    if (b0 == 0xE0 && b(1) < 0xA0) return {};
    if (b0 == 0xED && b(1) > 0x9F) return {};
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {};
    // Overlong (F0) and above U+10FFFF (F4).
    if (b0 == 0xF0 && b(1) < 0x90) return {};
    if (b0 == 0xF4 && b(1) > 0x8F) return {};
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4, true};
  }
  // Stray continuation bytes, C0, C1 and F5 upwards end here.
  return {};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace korvel
