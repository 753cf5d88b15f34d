/*
 * Quotes text by decoding it one rune at a time and choosing the shortest fitting form: the raw
 * bytes, a backslash escape, or a hex escape. Bytes that do not decode are written as \x escapes,
 * so their exact values stay visible.
 */
#include "util/quote.h"

#include <cstdint>

#include "util/unicode_printable.h"
#include "util/utf8.h"

namespace korvel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first: 0xA0 with 4 digits uses shifts 12, 8,
// 4 and 0 and gives 00a0.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHexDigits[(v >> shift) & 0xF]);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const DecodedRune d = decodeRune(text.substr(i));
    const std::string_view raw = text.substr(i, d.width);
    i += d.width;
    if (!d.valid) {
      out.append("\\x");
      // Only the first byte is written, so this relies on decodeRune giving a width of 1 for an
      // invalid byte.
      appendHex(out, static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    const char32_t r = d.rune;
    // Must come before the printable check, which would otherwise copy both characters unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintableRune(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out.append("\\x");
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          appendHex(out, r, 4);
        } else {
          out.append("\\U");
          appendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

}  // namespace korvel
