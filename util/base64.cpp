#include "util/base64.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The six bits of a character already in place for its position in a quantum; a character
// outside the alphabet sets the top byte, so one OR of four lookups decodes and checks.
constexpr std::array<uint32_t, 256> makeShifted(int shift) {
  std::array<uint32_t, 256> m{};
  for (size_t c = 0; c < 256; ++c) {
    m[c] = kDecodeMap[c] == kInvalid ? 0xFF000000u : uint32_t{kDecodeMap[c]} << shift;
  }
  return m;
}
constexpr auto kShifted0 = makeShifted(18);
constexpr auto kShifted1 = makeShifted(12);
constexpr auto kShifted2 = makeShifted(6);
constexpr auto kShifted3 = makeShifted(0);

std::unexpected<Error> corrupt(size_t offset) {
  return failf("illegal base64 data at input byte {}", offset);
}

#if defined(__x86_64__)
// 32 alphabet characters at a time (the vector lookup of Muła and Lemire); stops before the
// first block that holds anything else, which the scalar code then takes. Each store writes
// 32 bytes of which 24 count, so dst must have 8 bytes of room past the decoded ones.
__attribute__((target("avx2"))) void wholeBlocksAvx2(std::string_view src, size_t& si, uint8_t* dst,
                                                     size_t& o) {
  const __m256i lutLo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  while (si + 32 <= src.size()) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src.data() + si));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(in, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) return;
    const __m256i eq2F = _mm256_cmpeq_epi8(in, mask2F);
    in = _mm256_add_epi8(in, _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles)));
    // Four 6-bit values to 12-bit pairs, to 24 bits per lane, to 24 packed bytes.
    const __m256i pairs = _mm256_maddubs_epi16(in, _mm256_set1_epi32(0x01400140));
    __m256i out = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    out = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(out, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o), out);
    si += 32;
    o += 24;
  }
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// Decodes quantum by quantum into dst; the error offsets follow the common decoder exactly.
// dst has room for src.size() / 4 * 3 + 8 bytes, or is src itself: a quantum (a vector block)
// is read whole before its bytes are written, and they land at or before where it lay.
Result<size_t> decode(std::string_view src, uint8_t* dst, bool skipLineBreaks, bool strictBits) {
  const auto isBreak = [&](char c) { return skipLineBreaks && (c == '\n' || c == '\r'); };
  size_t o = 0;
  size_t si = 0;
  // Runs of whole quanta of four alphabet characters, the bulk of any text, in a tight loop;
  // a quantum with anything else (padding, a line break, garbage) goes the careful way below.
  const auto wholeQuanta = [&] {
#if defined(__x86_64__)
    if (haveAvx2()) wholeBlocksAvx2(src, si, dst, o);
#endif
    const auto* s = reinterpret_cast<const unsigned char*>(src.data());
    for (; si + 4 <= src.size(); si += 4, o += 3) {
      const uint32_t v =
          kShifted0[s[si]] | kShifted1[s[si + 1]] | kShifted2[s[si + 2]] | kShifted3[s[si + 3]];
      if ((v >> 24) != 0) break;
      dst[o] = static_cast<uint8_t>(v >> 16);
      dst[o + 1] = static_cast<uint8_t>(v >> 8);
      dst[o + 2] = static_cast<uint8_t>(v);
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
        if (j == 0) return o;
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
        dst[o++] = b0;
        dst[o++] = b1;
        dst[o++] = b2;
        break;
      case 3:
        if (strictBits && b2 != 0) return corrupt(si - 1);
        dst[o++] = b0;
        dst[o++] = b1;
        break;
      case 2:
        if (strictBits && (b1 != 0 || b2 != 0)) return corrupt(si - 2);
        dst[o++] = b0;
        break;
    }
    if (trailing > 0) return corrupt(trailing);
    if (padded) return o;
  }
}

Result<Bytes> decodeToBytes(std::string_view src, bool skipLineBreaks, bool strictBits) {
  Bytes out(src.size() / 4 * 3 + 8);
  auto n = decode(src, out.data(), skipLineBreaks, strictBits);
  if (!n) return fail(n.error());
  out.resize(*n);
  return out;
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

Result<Bytes> base64Decode(std::string_view text) { return decodeToBytes(text, false, true); }

Result<std::span<uint8_t>> base64DecodeInPlace(std::span<char> text) {
  auto* dst = reinterpret_cast<uint8_t*>(text.data());
  auto n = decode(std::string_view(text.data(), text.size()), dst, false, true);
  if (!n) return fail(n.error());
  return std::span<uint8_t>(dst, *n);
}

Result<Bytes> base64DecodeSkippingLineBreaks(std::string_view text) {
  return decodeToBytes(text, true, false);
}

}  // namespace korvel
