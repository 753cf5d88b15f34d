#include "util/base64.h"

#include <array>

namespace korvel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = i;
  return m;
}
constexpr auto kDecodeMap = makeDecodeMap();

std::unexpected<Error> corrupt(size_t offset) {
  return failf("illegal base64 data at input byte {}", offset);
}

// Decodes quantum by quantum; the error offsets follow the common decoder exactly.
Result<Bytes> decode(std::string_view src, bool skipLineBreaks, bool strictBits) {
  const auto isBreak = [&](char c) { return skipLineBreaks && (c == '\n' || c == '\r'); };
  Bytes out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  // Runs of whole quanta of four alphabet characters, the bulk of any text, in a tight loop;
  // a quantum with anything else (padding, a line break, garbage) goes the careful way below.
  const auto wholeQuanta = [&] {
    const auto at = [&](size_t k) { return kDecodeMap[static_cast<unsigned char>(src[k])]; };
    size_t end = si;
    while (end + 4 <= src.size() &&
           ((at(end) | at(end + 1) | at(end + 2) | at(end + 3)) & 0xC0) == 0) {
      end += 4;
    }
    size_t o = out.size();
    out.resize(o + (end - si) / 4 * 3);
    for (; si < end; si += 4, o += 3) {
      const uint32_t v = uint32_t{at(si)} << 18 | uint32_t{at(si + 1)} << 12 |
                         uint32_t{at(si + 2)} << 6 | at(si + 3);
      out[o] = static_cast<uint8_t>(v >> 16);
      out[o + 1] = static_cast<uint8_t>(v >> 8);
      out[o + 2] = static_cast<uint8_t>(v);
    }
  };
  for (;;) {
    wholeQuanta();
    std::array<uint8_t, 4> q{};
    size_t dlen = 4;
    bool padded = false;
    size_t trailing = 0;  // offset of garbage after the padding, when > 0
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return corrupt(si - static_cast<size_t>(j));
      }
      const char in = src[si++];
      const uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        q[static_cast<size_t>(j)] = v;
        continue;
      }
      if (isBreak(in)) {
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding ends the data.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        // "==" expected: the first one is consumed.
        while (si < src.size() && isBreak(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isBreak(src[si])) ++si;
      if (si < src.size()) trailing = si;
      dlen = static_cast<size_t>(j);
      padded = true;
      break;
    }
    const uint32_t val = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    const uint8_t b0 = static_cast<uint8_t>(val >> 16), b1 = static_cast<uint8_t>(val >> 8),
                  b2 = static_cast<uint8_t>(val);
    switch (dlen) {
      case 4:
        out.insert(out.end(), {b0, b1, b2});
        break;
      case 3:
        if (strictBits && b2 != 0) return corrupt(si - 1);
        out.insert(out.end(), {b0, b1});
        break;
      case 2:
        if (strictBits && (b1 != 0 || b2 != 0)) return corrupt(si - 2);
        out.push_back(b0);
        break;
    }
    if (trailing > 0) return corrupt(trailing);
    if (padded) return out;
  }
}

}  // namespace

std::string base64Encode(BytesView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(kAlphabet[v >> 18 & 0x3F]);
    out.push_back(kAlphabet[v >> 12 & 0x3F]);
    out.push_back(kAlphabet[v >> 6 & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18 & 0x3F]);
    out.push_back(kAlphabet[v >> 12 & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) { return decode(text, false, true); }

Result<Bytes> base64DecodeSkippingLineBreaks(std::string_view text) {
  return decode(text, true, false);
}

}  // namespace korvel
