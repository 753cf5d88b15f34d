/*
 * Converts bytes to hex and back, two digits a byte with the high nibble first. hexDecode checks
 * the whole text before it converts, so its last loop meets only valid digits in pairs.
 */
#include "util/hex.h"

namespace korvel {

int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexEncode(BytesView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // Offsets count from after the prefix: in "0x12g4" the g is at 2.
    if (hexNibble(text[i]) < 0) {
      return failf("invalid hex byte {:#04x} at offset {}", static_cast<uint8_t>(text[i]), i);
    }
  }
  // Comes after the digit check, so "x12" is reported for its x and not for its length.
  if (text.size() % 2 != 0) return fail("odd length hex string");
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(hexNibble(text[i]) << 4 | hexNibble(text[i + 1])));
  }
  return out;
}

}  // namespace korvel
