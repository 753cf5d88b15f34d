/*
 * Reads an optional sign, then an optional base prefix, then digits gathered left to right into a
 * 256-bit value. Bad forms and overflow come back as errors.
 */
#include "cmd/korvel-miner/chain_access/daemon_amount.h"

#include "util/quote.h"

namespace korvel::miner {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above each supported base, so the caller's range check refuses the character.
  return 99;
}

}  // namespace

Result<math::Int> parseDaemonAmount(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
        base = 16;
        break;
      case 'o':
        base = 8;
        break;
      case 'b':
        base = 2;
        break;
      default:
        break;
    }
    if (base != 10) s.remove_prefix(2);
  }
  // Catches an empty text, a lone sign and a bare "0x".
  if (s.empty()) return fail("no digits");

  math::Int value(0);
  bool lastWasDigit = false;
  try {
    for (char c : s) {
      if (c == '_') {
        // Only between two digits.
        if (!lastWasDigit) return fail("misplaced underscore");
        lastWasDigit = false;
        continue;
      }
      const int d = digitValue(c);
      if (d >= static_cast<int>(base))
        return failf("invalid digit {}", quote(std::string_view(&c, 1)));
      // "0x1f" goes 0*16+1 = 1, then 1*16+15 = 31.
      value = value * math::Int(base) + math::Int(d);
      lastWasDigit = true;
    }
  } catch (const math::AmountOverflow&) {
    return fail("value exceeds 256 bits");
  }
  // A trailing underscore, as in "1_", is only noticed once the loop ends.
  if (!lastWasDigit) return fail("misplaced underscore");
  return negative ? -value : value;
}

}  // namespace korvel::miner
