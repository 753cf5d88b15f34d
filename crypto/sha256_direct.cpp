/*
 * Computes SHA-256 with the x86 SHA instructions when the processor has them, and through sha256()
 * or Sha256Hasher otherwise. The one-shot, paired and streaming calls follow one path: start from
 * the initial state, compress whole 64-byte blocks where they lie, compress a padded tail built by
 * tailOf, then write the state out as bytes. kUseCpu settles the route once at start-up. A stream
 * records its route by whether fallback_ holds a hasher, which update() and final() look at first.
 */
#include "crypto/sha256_direct.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/sha256.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KORVEL_SHA_NI 1
#endif

namespace korvel {

namespace {

#ifdef KORVEL_SHA_NI

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The message's last one or two blocks: its tail, the 0x80 marker, zeros and the bit length.
struct Tail {
  // Two blocks are the most padding can need: 63 left-over bytes, the marker and an 8-byte length
  // come to 72.
  uint8_t bytes[128];
  size_t blocks;
};

// rest: the message's last total % 64 bytes.
Tail tailOf(const uint8_t* rest, size_t restLen, uint64_t total) {
  // Zeroed here, so the padding between marker and length needs no writing.
  Tail t{};
  if (restLen != 0) std::memcpy(t.bytes, rest, restLen);
  t.bytes[restLen] = 0x80;
  // The marker and length take 9 bytes, so 55 left-over bytes just fill one block (55 + 9 = 64)
  // and 56 spill into a second.
  t.blocks = restLen < 56 ? 1 : 2;
  const uint64_t bits = total * 8;
  uint8_t* end = t.bytes + t.blocks * 64;
  // Writes the length backwards from the end, lowest byte last, which makes it big-endian. A
  // 3-byte message has 24 bits, so end[-1] is 0x18 and the seven bytes before it are 0.
  for (int i = 1; i <= 8; ++i) end[-i] = static_cast<uint8_t>(bits >> (8 * (i - 1)));
  return t;
}

Tail tailOf(BytesView data) {
  const size_t rest = data.size() % 64;
  return tailOf(data.data() + data.size() - rest, rest, data.size());
}

#define KORVEL_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The 16-byte alignment is required: group() reads four constants at a time with an aligned load,
// which faults on an unaligned address.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// One message's working state in the instructions' layout: ABEF and CDGH, and the last four
// schedule words.
struct Lane {
  __m128i abef;
  __m128i cdgh;
  __m128i w[4];
};

// Regroups words A to H from memory order into the pairs the round instruction takes: from highest
// lane to lowest, A B E F and C D G H. store() is the exact inverse.
KORVEL_SHA_TARGET inline Lane load(const uint32_t s[8]) {
  const __m128i dcba =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 0xB1);
  const __m128i efgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)), 0x1B);
  Lane l;
  l.abef = _mm_alignr_epi8(dcba, efgh, 8);
  l.cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
  return l;
}

KORVEL_SHA_TARGET inline void store(const Lane& l, uint32_t s[8]) {
  const __m128i feba = _mm_shuffle_epi32(l.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(l.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Rounds 4g .. 4g+3, with the schedule words they need next.
template <int g>
KORVEL_SHA_TARGET __attribute__((always_inline)) inline void group(Lane& l, const uint8_t* block) {
  // Reverses the bytes within each 32-bit word, since message words are big-endian: bytes 61 62 63
  // 80 load as 0x61626380.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  if constexpr (g < 4) {
    l.w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)),
                              byteSwap);
  }
  __m128i msg =
      _mm_add_epi32(l.w[g % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
  // Does two rounds with the low two words of msg. The result is the new ABEF, and the old ABEF
  // becomes the new CDGH, so the two fields swap roles here and swap back at the second call
  // below.
  l.cdgh = _mm_sha256rnds2_epu32(l.cdgh, l.abef, msg);
  // Finishes the next group's four words by adding the words 7 and 2 places back. Group 3 makes
  // words 16 to 19 and group 14 makes 60 to 63, the last ones needed.
  if constexpr (g >= 3 && g <= 14) {
    __m128i& next = l.w[(g + 1) % 4];
    next = _mm_add_epi32(next, _mm_alignr_epi8(l.w[g % 4], l.w[(g + 3) % 4], 4));
    next = _mm_sha256msg2_epu32(next, l.w[g % 4]);
  }
  // Brings the upper two words down for the second pair of rounds.
  msg = _mm_shuffle_epi32(msg, 0x0E);
  l.abef = _mm_sha256rnds2_epu32(l.abef, l.cdgh, msg);
  // Begins the words three groups ahead: group 1 turns words 0 to 3 into a partial 16 to 19. This
  // overwrites the previous group's words, so it must follow the step above that still reads them.
  if constexpr (g >= 1 && g <= 12) {
    l.w[(g + 3) % 4] = _mm_sha256msg1_epu32(l.w[(g + 3) % 4], l.w[g % 4]);
  }
}

// Unrolls the 16 groups in order, which matters because each leaves schedule words for later ones.
// With b null, only a runs and blockB is not read.
template <int... g>
KORVEL_SHA_TARGET __attribute__((always_inline)) inline void rounds(
    Lane& a, const uint8_t* blockA, Lane* b, const uint8_t* blockB,
    std::integer_sequence<int, g...>) {
  // Each group of a, then the same group of b: the two chains are independent.
  ((group<g>(a, blockA), b != nullptr ? group<g>(*b, blockB) : void()), ...);
}

// Zero blocks leave the state as it was, so callers can pass size / 64 for short messages without
// a check.
KORVEL_SHA_TARGET void compressOne(uint32_t s[8], const uint8_t* data, size_t blocks) {
  Lane l = load(s);
  for (size_t i = 0; i < blocks; ++i, data += 64) {
    // Kept because SHA-256 adds the state from before the block to the result of its rounds.
    const __m128i abef = l.abef, cdgh = l.cdgh;
    rounds(l, data, nullptr, nullptr, std::make_integer_sequence<int, 16>{});
    l.abef = _mm_add_epi32(l.abef, abef);
    l.cdgh = _mm_add_epi32(l.cdgh, cdgh);
  }
  store(l, s);
}

// Both messages must have at least the given number of blocks. a and b may be the same pointer, as
// the data is only read.
KORVEL_SHA_TARGET void compressTwo(uint32_t sa[8], uint32_t sb[8], const uint8_t* a,
                                   const uint8_t* b, size_t blocks) {
  Lane la = load(sa);
  Lane lb = load(sb);
  for (size_t i = 0; i < blocks; ++i, a += 64, b += 64) {
    const __m128i abefA = la.abef, cdghA = la.cdgh, abefB = lb.abef, cdghB = lb.cdgh;
    rounds(la, a, &lb, b, std::make_integer_sequence<int, 16>{});
    la.abef = _mm_add_epi32(la.abef, abefA);
    la.cdgh = _mm_add_epi32(la.cdgh, cdghA);
    lb.abef = _mm_add_epi32(lb.abef, abefB);
    lb.cdgh = _mm_add_epi32(lb.cdgh, cdghB);
  }
  store(la, sa);
  store(lb, sb);
}

// All three features are needed because the compression functions are built for all three; a
// missing one means the fallback.
bool cpuHasSha() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  return sha && ssse3 && sse41;
}

const bool kUseCpu = cpuHasSha();

// Writes each word highest byte first: 0x6a09e667 becomes 6a 09 e6 67.
Hash256 digestOf(const uint32_t s[8]) {
  Hash256 out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(s[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(s[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(s[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(s[i]);
  }
  return out;
}

#else

constexpr bool kUseCpu = false;

#endif

}  // namespace

bool sha256DirectUsesCpu() { return kUseCpu; }

Hash256 sha256Direct(BytesView data) {
#ifdef KORVEL_SHA_NI
  if (kUseCpu) {
    uint32_t s[8];
    std::memcpy(s, kInitialState, sizeof s);
    compressOne(s, data.data(), data.size() / 64);
    const Tail t = tailOf(data);
    compressOne(s, t.bytes, t.blocks);
    return digestOf(s);
  }
#endif
  return sha256(data);
}

Sha256DirectStream::Sha256DirectStream() { reset(); }

// Leaves fallback_ empty on the instruction route, and otherwise puts a new hasher in it.
void Sha256DirectStream::reset() {
  buffered_ = 0;
  total_ = 0;
#ifdef KORVEL_SHA_NI
  if (kUseCpu) {
    std::memcpy(state_, kInitialState, sizeof state_);
    return;
  }
#endif
  fallback_.emplace();
}

void Sha256DirectStream::update(BytesView data) {
  if (fallback_) return fallback_->update(data);
#ifdef KORVEL_SHA_NI
  total_ += data.size();
  if (buffered_ > 0) {
    // Tops up a waiting block first. With 40 bytes waiting and 100 given, 24 complete it, 64 more
    // are compressed directly and 12 are kept.
    const size_t take = std::min(data.size(), sizeof block_ - buffered_);
    std::memcpy(block_ + buffered_, data.data(), take);
    buffered_ += take;
    data = data.subspan(take);
    // Still short of a block means that all the input has been taken.
    if (buffered_ < sizeof block_) return;
    compressOne(state_, block_, 1);
    buffered_ = 0;
  }
  const size_t whole = data.size() / 64;
  compressOne(state_, data.data(), whole);
  data = data.subspan(whole * 64);
  std::memcpy(block_, data.data(), data.size());
  buffered_ = data.size();
#endif
}

Hash256 Sha256DirectStream::final() {
  if (fallback_) return fallback_->final();
#ifdef KORVEL_SHA_NI
  // buffered_ equals total_ % 64 between calls, as tailOf requires.
  const Tail t = tailOf(block_, buffered_, total_);
  compressOne(state_, t.bytes, t.blocks);
  const Hash256 out = digestOf(state_);
  reset();
  return out;
#else
  // In this build reset() always fills fallback_, so the return above has been taken.
  return {};
#endif
}

Hash256 sha256WithStream(BytesView message, Sha256DirectStream& stream) {
#ifdef KORVEL_SHA_NI
  // Both chains take the same blocks only while the stream has none of its own waiting.
  if (kUseCpu && stream.buffered_ == 0) {
    uint32_t s[8];
    std::memcpy(s, kInitialState, sizeof s);
    const size_t whole = message.size() / 64;
    compressTwo(stream.state_, s, message.data(), message.data(), whole);
    // These blocks bypass update(), so they are counted here; otherwise the length in the stream's
    // padding would be too small.
    stream.total_ += whole * 64;
    // Any remainder stays in block_, so the next call goes the slower way below: a 4096-byte
    // message leaves nothing, a 700-byte one leaves 60.
    stream.update(message.subspan(whole * 64));
    const Tail t = tailOf(message);
    compressOne(s, t.bytes, t.blocks);
    return digestOf(s);
  }
#endif
  stream.update(message);
  return sha256Direct(message);
}

void sha256PairDirect(BytesView a, BytesView b, Hash256& outA, Hash256& outB) {
#ifdef KORVEL_SHA_NI
  if (kUseCpu && a.size() == b.size()) {
    uint32_t sa[8];
    uint32_t sb[8];
    std::memcpy(sa, kInitialState, sizeof sa);
    std::memcpy(sb, kInitialState, sizeof sb);
    compressTwo(sa, sb, a.data(), b.data(), a.size() / 64);
    const Tail ta = tailOf(a);
    const Tail tb = tailOf(b);
    // Equal lengths give equal tail block counts, so ta.blocks serves both.
    compressTwo(sa, sb, ta.bytes, tb.bytes, ta.blocks);
    outA = digestOf(sa);
    outB = digestOf(sb);
    return;
  }
#endif
  outA = sha256Direct(a);
  outB = sha256Direct(b);
}

}  // namespace korvel
