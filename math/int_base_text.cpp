/*
 * Reads text into an Int in one left-to-right pass: the sign is stripped, the prefix picks the
 * base, then each digit is folded into a running magnitude. The sign is applied last, so the range
 * check deals with non-negative values only.
 */
#include "math/int_base_text.h"

namespace korvel::math {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above the highest base, 16, so the digit check refuses such a byte whatever the base.
  return 99;
}

}  // namespace

Result<Int> parseIntWithBasePrefix(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid integer: no digits");

  unsigned base = 10;
  bool prefixed = false;  // an underscore may follow a prefix
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'b' || p == 'B') base = 2;
    if (p == 'o' || p == 'O') base = 8;
    if (base != 10) {
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;  // a leading zero: the zero itself is a digit
    }
  }
  if (s.empty()) return fail("invalid integer: no digits");

  const Int max = Int::maxValue();
  Int value;
  // A prefix counts as a digit here, which lets "0x_ff" through while "_1" is refused.
  bool lastWasDigit = prefixed;
  bool anyDigit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (!lastWasDigit) return fail("invalid integer: misplaced underscore");
      lastWasDigit = false;
      continue;
    }
    const int d = digitValue(c);
    if (d >= static_cast<int>(base)) {
      return failf("invalid integer: byte 0x{:02x} is not a base-{} digit",
                   static_cast<unsigned char>(c), base);
    }
    // Checked before multiplying, since Int throws on overflow. In base 16 with digit f the limit
    // is 2^252 - 1: 63 f digits still take a 64th, but 64 do not take a 65th.
    if (value > (max - Int(d)) / Int(base)) {
      return failf("integer out of range; max: {} bits", Int::kMaxBitLen);
    }
    value = value * Int(base) + Int(d);
    lastWasDigit = true;
    anyDigit = true;
  }
  if (!anyDigit || !lastWasDigit) return fail("invalid integer: misplaced underscore");
  return neg ? -value : value;
}

}  // namespace korvel::math
