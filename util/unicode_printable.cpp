#include "util/unicode_printable.h"

#include <algorithm>
#include <iterator>

namespace korvel {

namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Regenerate with util/tools/gen_unicode_printable.py.
constexpr RuneRange kPrintable[] = {
#include "util/unicode_printable_table.inc"
};

}  // namespace

bool isPrintableRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // First range whose upper end is not below r.
  const auto* it =
      std::lower_bound(std::begin(kPrintable), std::end(kPrintable), r,
                       [](const RuneRange& range, char32_t v) { return range.hi < v; });
  return it != std::end(kPrintable) && it->lo <= r;
}

}  // namespace korvel
