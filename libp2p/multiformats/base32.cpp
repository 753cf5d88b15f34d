/*
 * Converts between bytes and base32 text by passing bits through a small accumulator: the encoder
 * takes in 8 and gives out 5, the decoder the reverse. Only the low `bits` bits of the accumulator
 * are still pending; older ones stay above them and are masked, cut off by the cast or shifted
 * out.
 */
#include "libp2p/multiformats/base32.h"

#include <array>

namespace korvel::libp2p {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

// -1 for characters outside the alphabet; both cases map.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    auto c = static_cast<unsigned char>(kAlphabet[i]);
    t[c] = static_cast<int8_t>(i);
    if (c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr auto kDecode = decodeTable();

}  // namespace

std::string base32Encode(BytesView data) {
  std::string out;
  // Rounds up: 1 byte gives (8 + 4) / 5 = 2 characters.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // Pads the last group with zero bits on the right. "f" is 01100110: 01100 gives 'm', and the
  // remaining 110 becomes 11000, 'y'.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<Bytes> base32Decode(std::string_view text) {
  bool lower = false;
  bool upper = false;
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    int8_t v = kDecode[c];
    if (v < 0) return failf("invalid base32 character {:?} at offset {}", text[i], i);
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  // Digits set neither flag, so they go with either case.
  if (lower && upper) return fail("invalid base32: mixed case");
  // Leftover bits must be fewer than 5 (else a whole character would be spare) and zero.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return fail("invalid base32: bad ending");
  return out;
}

}  // namespace korvel::libp2p
