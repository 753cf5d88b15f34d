/*
 * Turns doubles into text through std::to_chars, which ignores the locale. floatText gets the
 * shortest digits in scientific form and either keeps that form or lays the digits out as plain
 * decimal, as the exponent decides; fixedText leaves the rounding to to_chars. Both deal with
 * infinities and NaN first, so the rest handles finite values.
 */
#include "util/float_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace korvel {

namespace {

const char* nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

}  // namespace

std::string floatText(double v) {
  if (const char* s = nonFinite(v)) return s;
  std::string out;
  // signbit rather than v < 0, so that -0.0 gives "-0".
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  if (a == 0) return out + "0";

  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  std::array<char, 64> buf{};
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi takes the sign and leading zeros: "-05" gives -5, "+02" gives 2.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return out;
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the decimal point
  // 0.000123 has digits "123" and exp -4, so dp is -3: "0.", three zeros, then "123".
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits);
    return out;
  }
  // Digits that run out are padded: 100000 has the one digit "1" and dp 6, so five zeros follow.
  // 123.456 has dp 3: "123", then the point and "456".
  for (int i = 0; i < dp; ++i) out.push_back(i < nd ? digits[static_cast<size_t>(i)] : '0');
  if (nd > dp) {
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

std::string fixedText(double v, int decimals) {
  if (const char* s = nonFinite(v)) return s;
  if (decimals < 0) decimals = 0;
  // Up to 309 integer digits, the sign, the point and the fraction.
  std::string out(static_cast<size_t>(decimals) + 320, '\0');
  const auto res =
      std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  return out;
}

}  // namespace korvel
