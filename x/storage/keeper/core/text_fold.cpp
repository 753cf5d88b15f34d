/*
 * Walks UTF-8 text rune by rune and maps letter case through run tables, with a direct path for
 * ASCII. Comparison uses the fold table and rewriting the lowercase table, so they can disagree:
 * U+0130 lowers to "i" but does not fold to it.
 */
#include "x/storage/keeper/core/text_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "util/utf8.h"

namespace korvel::storage {
namespace {

// Covers lo, lo + stride and so on up to hi, each shifted by delta. A run {0x100, 0x12e, 2, 1}
// would map 0x102 to 0x103 and leave 0x103 alone.
struct FoldRun {
  uint32_t lo;
  uint32_t hi;
  uint32_t stride;
  int32_t delta;
};

#include "x/storage/keeper/core/text_fold_table.inc"

// Runs must be sorted by lo and must not overlap, since just the last run starting at or before c
// is tested.
template <size_t N>
char32_t mapRune(const FoldRun (&runs)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(runs), std::end(runs), static_cast<uint32_t>(c),
                             [](uint32_t v, const FoldRun& r) { return v < r.lo; });
  if (it == std::begin(runs)) return c;
  const FoldRun& r = *std::prev(it);
  if (c > r.hi || (c - r.lo) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + r.delta);
}

char32_t asciiLower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = decodeRune(a);
    DecodedRune rb = decodeRune(b);
    if (!ra.valid || !rb.valid) {
      // Ill-formed bytes match only themselves.
      if (ra.valid != rb.valid || ra.width != rb.width ||
          a.substr(0, ra.width) != b.substr(0, rb.width)) {
        return false;
      }
    } else if (ra.rune != rb.rune) {
      char32_t fa = ra.rune < 0x80 ? asciiLower(ra.rune) : mapRune(kSimpleFoldRuns, ra.rune);
      char32_t fb = rb.rune < 0x80 ? asciiLower(rb.rune) : mapRune(kSimpleFoldRuns, rb.rune);
      if (fa != fb) return false;
    }
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  // Sizes cannot be compared up front: "k" is one byte and the equal Kelvin sign three.
  return a.empty() && b.empty();
}

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune r = decodeRune(text);
    if (!r.valid) {
      out.append(text.substr(0, r.width));
    } else if (r.rune < 0x80) {
      out.push_back(static_cast<char>(asciiLower(r.rune)));
    } else {
      appendRune(out, mapRune(kSimpleLowerRuns, r.rune));
    }
    text.remove_prefix(r.width);
  }
  return out;
}

}  // namespace korvel::storage
