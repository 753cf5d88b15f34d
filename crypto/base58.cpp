/*
 * Converts between bytes and base58 text by long arithmetic: for each input digit, the number so
 * far is multiplied by the input base and the digit is added. Leading zeros do not change a
 * number's value, so they are counted first and written back separately. The work grows with the
 * square of the input length.
 */
#include "crypto/base58.h"

#include <array>

namespace korvel {

namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// -1 marks a byte outside the alphabet. The table covers all 256 byte values, so a lookup needs a
// cast to unsigned but no range check.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 58; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}();

}  // namespace

std::string base58Encode(BytesView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve((data.size() - zeros) * 137 / 100 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    // The byte 0x61 is 97 = 1 * 58 + 39, so the digits become 39, 1 and are written in reverse as
    // "2g".
    uint32_t carry = data[i];
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

Result<Bytes> base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes, least significant first; log(58)/log(256) < 0.74.
  Bytes bytes;
  bytes.reserve((text.size() - ones) * 74 / 100 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    int v = kValues[static_cast<uint8_t>(text[i])];
    if (v < 0) {
      return failf("invalid base58 character {:#04x} at offset {}", static_cast<uint8_t>(text[i]),
                   i);
    }
    // The inverse step: for "2g" the first digit leaves 1, then 1 * 58 + 39 gives 97, the byte
    // 0x61.
    uint32_t carry = static_cast<uint32_t>(v);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace korvel
