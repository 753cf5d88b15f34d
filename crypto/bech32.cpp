/*
 * Writes and reads bech32 text, and regroups bits so that byte payloads can be carried in it.
 * Encoding turns bytes into 5-bit values, runs the checksum over the prefix and those values, then
 * maps them to characters; decoding goes the other way and checks the text before using it. Both
 * directions share the same checksum routine and compute it over the lower-case prefix.
 */
#include "crypto/bech32.h"

#include <array>
#include <cstdint>

namespace korvel {

namespace {

constexpr size_t kMaxLength = 90;
constexpr size_t kChecksumLength = 6;
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// -1 marks a character outside the alphabet; letters are entered in both cases. There are just 128
// entries, so a byte must be known to be below 128 before it is looked up.
constexpr std::array<int8_t, 128> kCharValues = [] {
  std::array<int8_t, 128> v{};
  v.fill(-1);
  for (int i = 0; i < 32; ++i) {
    char c = kCharset[i];
    v[static_cast<uint8_t>(c)] = static_cast<int8_t>(i);
    if (c >= 'a' && c <= 'z') v[static_cast<uint8_t>(c - 'a' + 'A')] = static_cast<int8_t>(i);
  }
  return v;
}();

// Keeps a 30-bit remainder: each step shifts in one 5-bit value, and each set bit among the five
// shifted out folds in one constant. Because chk is passed in, a long sequence can be fed in
// parts, the result of one call starting the next.
uint32_t polymod(BytesView values, uint32_t chk) {
  constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// The checksum state after the expanded HRP (high bits, a zero, low bits); hrp is lower case.
uint32_t hrpPolymod(std::string_view hrp) {
  // For "a" (0x61) the expansion is 3, 0, 1.
  Bytes expanded;
  expanded.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) expanded.push_back(static_cast<uint8_t>(c) >> 5);
  expanded.push_back(0);
  for (char c : hrp) expanded.push_back(static_cast<uint8_t>(c) & 0x1f);
  return polymod(expanded, 1);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<std::string> bech32Encode(std::string_view hrp, BytesView data5) {
  if (hrp.empty()) return fail("bech32: empty human-readable part");
  bool hasLower = false, hasUpper = false;
  std::string out;
  out.reserve(hrp.size() + 1 + data5.size() + kChecksumLength);
  for (char c : hrp) {
    auto u = static_cast<uint8_t>(c);
    if (u < 33 || u > 126) {
      return failf("bech32: invalid character {:#04x} in human-readable part", u);
    }
    hasLower |= (c >= 'a' && c <= 'z');
    hasUpper |= (c >= 'A' && c <= 'Z');
    out.push_back(lower(c));
  }
  if (hasLower && hasUpper) return fail("bech32: mixed case in human-readable part");
  // The limit counts the prefix, the separator, the data and the checksum, so a one-letter prefix
  // leaves room for 82 data values.
  if (hrp.size() + 1 + data5.size() + kChecksumLength > kMaxLength) {
    return failf("bech32: encoded length {} exceeds {}",
                 hrp.size() + 1 + data5.size() + kChecksumLength, kMaxLength);
  }
  for (uint8_t v : data5) {
    // A larger value would index past the 32 characters of kCharset.
    if (v >= 32) return failf("bech32: data value {} is not a 5-bit value", v);
  }
  uint32_t chk = polymod(data5, hrpPolymod(out));
  const std::array<uint8_t, kChecksumLength> zeros{};
  // The six zeros hold the place of the checksum. The XOR with 1 makes the remainder over data
  // plus checksum come out as 1, which is what bech32Decode tests for.
  chk = polymod(zeros, chk) ^ 1;
  out.push_back('1');
  for (uint8_t v : data5) out.push_back(kCharset[v]);
  // Takes the 30 bits as six groups, highest first: the shifts run 25, 20, 15, 10, 5, 0.
  for (size_t i = 0; i < kChecksumLength; ++i)
    out.push_back(kCharset[(chk >> (5 * (5 - i))) & 0x1f]);
  return out;
}

Result<Bech32Data> bech32Decode(std::string_view text) {
  if (text.size() > kMaxLength) {
    return failf("bech32: string length {} exceeds {}", text.size(), kMaxLength);
  }
  bool hasLower = false, hasUpper = false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<uint8_t>(text[i]);
    // Besides refusing control characters and spaces, this keeps the later kCharValues lookup
    // inside its table.
    if (u < 33 || u > 126) return failf("bech32: invalid character {:#04x} at offset {}", u, i);
    hasLower |= (u >= 'a' && u <= 'z');
    hasUpper |= (u >= 'A' && u <= 'Z');
  }
  if (hasLower && hasUpper) return fail("bech32: mixed case");
  // The last '1' is the separator: the prefix may itself contain '1', while the data alphabet has
  // none.
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) return fail("bech32: missing separator '1'");
  if (sep == 0) return fail("bech32: empty human-readable part");
  // For "A12UEL5L" the separator is at 1 and 8 - 1 - 1 = 6 characters remain, just enough for a
  // checksum with no data.
  if (text.size() - sep - 1 < kChecksumLength) {
    return failf("bech32: separator at offset {} leaves fewer than {} checksum characters", sep,
                 kChecksumLength);
  }
  Bech32Data out;
  out.hrp.reserve(sep);
  for (size_t i = 0; i < sep; ++i) out.hrp.push_back(lower(text[i]));
  Bytes values;
  values.reserve(text.size() - sep - 1);
  for (size_t i = sep + 1; i < text.size(); ++i) {
    int8_t v = kCharValues[static_cast<uint8_t>(text[i])];
    if (v < 0) {
      return failf("bech32: invalid data character {:#04x} at offset {}",
                   static_cast<uint8_t>(text[i]), i);
    }
    values.push_back(static_cast<uint8_t>(v));
  }
  if (polymod(values, hrpPolymod(out.hrp)) != 1) return fail("bech32: invalid checksum");
  // Cannot go below zero, since at least six characters were required after the separator.
  values.resize(values.size() - kChecksumLength);
  out.data = std::move(values);
  return out;
}

// Collects input bits in acc and emits a group whenever `to` of them are waiting; bits counts
// those not yet emitted.
Result<Bytes> convertBits(BytesView data, unsigned from, unsigned to, bool pad) {
  if (from < 1 || from > 8 || to < 1 || to > 8) {
    return failf("convert bits: group sizes {} and {} must be 1..8", from, to);
  }
  uint32_t acc = 0;
  unsigned bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  // At most to - 1 bits wait when a new value of `from` bits arrives, so this many bits are
  // enough. The mask discards bits already emitted and keeps acc from overflowing on long input.
  const uint32_t maxAcc = (1u << (from + to - 1)) - 1;
  Bytes out;
  out.reserve(data.size() * from / to + 1);
  for (size_t i = 0; i < data.size(); ++i) {
    if ((data[i] >> from) != 0) {
      return failf("convert bits: value {} at offset {} does not fit in {} bits", data[i], i, from);
    }
    // With 0xff from 8 to 5 bits, the first five bits give 0x1f and three ones remain; padding
    // shifts them left by two and gives 0x1c.
    acc = ((acc << from) | data[i]) & maxAcc;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from) {
    // From 5 to 8 bits, three values make 15 bits: one byte and 7 left over, so the last value
    // added nothing but padding.
    return fail("convert bits: invalid padding: a whole group left over");
  } else if (((acc << (to - bits)) & maxv) != 0) {
    // When no bits are left, the shift by `to` clears the masked part and the check passes.
    return fail("convert bits: invalid padding: non-zero padding bits");
  }
  return out;
}

Result<std::string> bech32EncodeBytes(std::string_view hrp, BytesView bytes) {
  auto data5 = convertBits(bytes, 8, 5, true);
  if (!data5) return fail(data5.error());
  return bech32Encode(hrp, *data5);
}

// The same struct is reused: its 5-bit data is replaced by bytes once the regrouping succeeds.
// Text with a good checksum can still fail here on its padding.
Result<Bech32Data> bech32DecodeBytes(std::string_view text) {
  auto decoded = bech32Decode(text);
  if (!decoded) return decoded;
  auto bytes = convertBits(decoded->data, 5, 8, false);
  if (!bytes) return fail(bytes.error());
  decoded->data = std::move(*bytes);
  return decoded;
}

}  // namespace korvel
