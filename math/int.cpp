/*
 * Does exact signed arithmetic by widening operands to Boost integers through IntAccess, computing
 * there, and narrowing the result back to four 64-bit limbs. Narrowing is where a result that is
 * too large is caught: arithmetic then throws, while the text and byte parsers return an error.
 * Comparison, bit length and the fixed-width conversions read the limbs directly. They rely on
 * zero never carrying a minus sign, which the code here upholds wherever it sets the sign.
 */
#include "math/int.h"

#include <algorithm>
#include <bit>

#include <boost/multiprecision/cpp_int.hpp>

namespace korvel::math {

namespace mp = boost::multiprecision;

// Every operation runs in 512 bits, wide enough for the exact product of two 256-bit
// magnitudes, and the result is checked against the bound on the way back.
using Wide = mp::int512_t;
static_assert(sizeof(mp::limb_type) == sizeof(uint64_t), "limb copy assumes 64-bit limbs");

namespace {

constexpr size_t kLimbs = 4;
// 2^256 - 1 has 78 decimal digits; anything longer (after leading zeros) is out of range.
constexpr size_t kMaxDigits = 78;
// Past this many significant digits the value has more than 4096 bits; we stop reading there
// rather than spend quadratic time converting hostile text just to count its bits.
constexpr size_t kMaxCountedDigits = 1234;

Error outOfRange(unsigned bits) {
  return errorf("integer out of range; got: {}, max: {}", bits, Int::kMaxBitLen);
}

// Digits only, no sign. Works for Wide and for the unbounded cpp_int.
template <class T>
T parseDigits(std::string_view digits) {
  T value = 0;
  while (!digits.empty()) {
    // 19 digits is the most that fits: 10^19 is below 2^64, while 10^20 would overflow scale. A
    // 25-digit text is taken as 19 digits and then 6, the second step multiplying by 10^6. The
    // caller must already have checked that these are digits.
    size_t n = std::min<size_t>(digits.size(), 19);
    uint64_t chunk = 0;
    uint64_t scale = 1;
    for (size_t k = 0; k < n; ++k) {
      chunk = chunk * 10 + static_cast<uint64_t>(digits[k] - '0');
      scale *= 10;
    }
    value = value * scale + chunk;
    digits.remove_prefix(n);
  }
  return value;
}

}  // namespace

struct IntAccess {
  static Wide toWide(const Int& v) {
    Wide w;
    size_t n = kLimbs;
    while (n > 1 && v.mag_[n - 1] == 0) --n;
    auto& b = w.backend();
    b.resize(static_cast<unsigned>(n), static_cast<unsigned>(n));
    std::copy_n(v.mag_.begin(), n, b.limbs());
    b.normalize();
    if (v.neg_) b.sign(true);
    return w;
  }

  static Int fromWide(const Wide& w) {
    const auto& b = w.backend();
    // The limb count alone is the range check: 2^256 - 1 fills four limbs, and 2^256 needs a
    // fifth.
    if (b.size() > kLimbs) throw AmountOverflow();
    Int r;
    // A short value copies fewer than four limbs; the rest keep the zeros that Int starts with.
    std::copy_n(b.limbs(), b.size(), r.mag_.begin());
    r.neg_ = b.sign() && !r.isZero();
    return r;
  }

  static void setMagnitude(Int& v, const std::array<uint64_t, kLimbs>& mag, bool neg) {
    v.mag_ = mag;
    v.neg_ = neg && !v.isZero();
  }
};

namespace {

Wide wide(const Int& v) { return IntAccess::toWide(v); }
Int narrow(const Wide& w) { return IntAccess::fromWide(w); }

// Used between the steps of pow: factors held to 256 bits have a product that fits 512, so the
// next multiplication is exact.
const Wide& checked(const Wide& w) {
  if (w.backend().size() > kLimbs) throw AmountOverflow();
  return w;
}

void truncDivide(const Int& a, const Int& b, Wide& q, Wide& r) {
  // Tested first so that callers get DivisionByZero and not the library's own exception.
  if (b.isZero()) throw DivisionByZero();
  mp::divide_qr(wide(a), wide(b), q, r);
}

// Moves a truncated quotient and remainder to the floored ones.
void floorAdjust(const Wide& divisor, Wide& q, Wide& r) {
  // A nonzero remainder whose sign differs from the divisor's means truncation rounded up. For -7
  // / 2, the pair -3, -1 becomes -4, 1; for 7 / -2, -3, 1 becomes -4, -1. For 7 / 2 nothing
  // changes.
  if (!r.is_zero() && (r.sign() < 0) != (divisor.sign() < 0)) {
    q -= 1;
    r += divisor;
  }
}

}  // namespace

Int Int::maxValue() {
  Int v;
  IntAccess::setMagnitude(v, {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}}, false);
  return v;
}

Result<Int> Int::fromString(std::string_view text) {
  if (text.empty()) return fail("invalid integer: empty text");
  size_t start = 0;
  bool neg = false;
  if (text[0] == '-') {
    neg = true;
    start = 1;
  }
  if (start == text.size()) return fail("invalid integer: no digits");
  // The whole text is checked before its length is judged, so malformed input is reported as
  // invalid even when it is also too long.
  for (size_t k = start; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') {
      return failf("invalid integer: byte 0x{:02x} at offset {} is not a decimal digit",
                   static_cast<unsigned char>(text[k]), k);
    }
  }
  while (start + 1 < text.size() && text[start] == '0') ++start;
  // The last digit always stays, so "000" becomes "0" and digits is never empty.
  std::string_view digits = text.substr(start);

  // Up to 78 digits stays below 2^260, so parsing into Wide cannot overflow and only narrow has to
  // decide.
  if (digits.size() <= kMaxDigits) {
    Wide w = parseDigits<Wide>(digits);
    if (neg) w = -w;
    Int v;
    try {
      v = narrow(w);
    } catch (const AmountOverflow&) {
      // msb takes a positive value and gives a zero-based position, hence abs and the + 1: for
      // 2^256 it returns 256, reported as 257 bits.
      return fail(outOfRange(static_cast<unsigned>(mp::msb(mp::abs(w))) + 1));
    }
    return v;
  }
  if (digits.size() > kMaxCountedDigits) {
    return failf("integer out of range; got: more than 4096 bits, max: {}", kMaxBitLen);
  }
  // A value of 79 or more digits is already known to be out of range; it is converted only to give
  // its bit count in the error.
  mp::cpp_int big = parseDigits<mp::cpp_int>(digits);
  return fail(outOfRange(static_cast<unsigned>(mp::msb(big)) + 1));
}

std::string Int::toString() const { return wide(*this).str(); }

Result<Int> Int::fromBigEndian(BytesView bytes) {
  size_t start = 0;
  while (start < bytes.size() && bytes[start] == 0) ++start;
  size_t len = bytes.size() - start;
  if (len > kLimbs * 8) {
    // Full bytes below the first one, plus the bits used in that one: 33 bytes starting with 0x01
    // give 32 * 8 + 1 = 257.
    auto bits = (len - 1) * 8 + static_cast<size_t>(std::bit_width(bytes[start]));
    return fail(outOfRange(static_cast<unsigned>(bits)));
  }
  std::array<uint64_t, kLimbs> mag{};
  for (size_t k = 0; k < len; ++k) {
    uint64_t byte = bytes[bytes.size() - 1 - k];
    // k counts from the last byte, the least significant: k = 9 goes to limb 1, shifted by 8.
    // Empty or all-zero input never sets a bit and yields zero.
    mag[k / 8] |= byte << (8 * (k % 8));
  }
  Int v;
  IntAccess::setMagnitude(v, mag, false);
  return v;
}

Result<std::array<uint8_t, 32>> Int::toBigEndian32() const {
  if (neg_) return fail("negative integer has no unsigned 256-bit encoding");
  std::array<uint8_t, 32> out{};
  for (size_t k = 0; k < out.size(); ++k) {
    out[out.size() - 1 - k] = static_cast<uint8_t>(mag_[k / 8] >> (8 * (k % 8)));
  }
  return out;
}

std::optional<int64_t> Int::toInt64() const {
  if (mag_[1] != 0 || mag_[2] != 0 || mag_[3] != 0) return std::nullopt;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  if (neg_) {
    if (mag_[0] > kMinMagnitude) return std::nullopt;
    // Negating as unsigned avoids signed overflow at the edge: a magnitude of 2^63 stays 2^63 and
    // converts to INT64_MIN, and 5 becomes 2^64 - 5, which converts to -5.
    return static_cast<int64_t>(uint64_t{0} - mag_[0]);
  }
  if (mag_[0] >= kMinMagnitude) return std::nullopt;
  return static_cast<int64_t>(mag_[0]);
}

std::optional<uint64_t> Int::toUint64() const {
  if (neg_ || mag_[1] != 0 || mag_[2] != 0 || mag_[3] != 0) return std::nullopt;
  return mag_[0];
}

unsigned Int::bitLen() const {
  for (size_t k = kLimbs; k-- > 0;) {
    // The highest nonzero limb decides: with mag_[1] == 1 and the limbs above it zero, the length
    // is 64 + 1 = 65.
    if (mag_[k] != 0) return static_cast<unsigned>(64 * k + std::bit_width(mag_[k]));
  }
  return 0;
}

Int Int::abs() const {
  Int r = *this;
  r.neg_ = false;
  return r;
}

Int Int::operator-() const {
  Int r = *this;
  // The isZero test keeps -0 from arising, which would compare unequal to 0.
  r.neg_ = !neg_ && !isZero();
  return r;
}

Int Int::add(const Int& o) const { return narrow(wide(*this) + wide(o)); }
Int Int::sub(const Int& o) const { return narrow(wide(*this) - wide(o)); }
Int Int::mul(const Int& o) const { return narrow(wide(*this) * wide(o)); }

Int Int::quo(const Int& divisor) const {
  Wide q, r;
  truncDivide(*this, divisor, q, r);
  return narrow(q);
}

Int Int::rem(const Int& divisor) const {
  Wide q, r;
  truncDivide(*this, divisor, q, r);
  return narrow(r);
}

Int Int::floorDiv(const Int& divisor) const {
  Wide q, r;
  truncDivide(*this, divisor, q, r);
  floorAdjust(wide(divisor), q, r);
  return narrow(q);
}

Int Int::mod(const Int& divisor) const {
  Wide q, r;
  truncDivide(*this, divisor, q, r);
  floorAdjust(wide(divisor), q, r);
  return narrow(r);
}

Int Int::operator<<(unsigned n) const {
  if (isZero() || n == 0) return *this;
  // Testing n alone first also keeps bitLen() + n from wrapping for a huge n. 1 << 255 passes with
  // 1 + 255 = 256, while 3 << 255 needs 257 and throws. Zero has already returned, whatever the
  // shift.
  if (n >= kMaxBitLen || bitLen() + n > kMaxBitLen) throw AmountOverflow();
  return narrow(wide(*this) << n);
}

Int Int::operator>>(unsigned n) const {
  if (!neg_) return n >= kMaxBitLen ? Int() : narrow(wide(*this) >> n);
  // floor(-m / 2^n) == -(((m - 1) >> n) + 1), whatever the library does with negative shifts.
  Wide m = wide(abs());
  // For -5 >> 1, m is 5, (5 - 1) >> 1 is 2, and the result is -3, the floor of -2.5. From 256 up q
  // is 0, so every negative value gives -1.
  Wide q = n >= kMaxBitLen ? Wide(0) : Wide((m - 1) >> n);
  return narrow(-(q + 1));
}

Int Int::pow(uint32_t exp) const {
  // Square only while bits of the exponent remain: the result then carries at least the square
  // as a factor, so an overflowing square means an overflowing result and no check is spurious.
  Wide result = 1;
  Wide base = wide(*this);
  for (;;) {
    // For 3^5 the exponent bits are 101: result becomes 3, base goes to 9 and then 81, and result
    // ends at 243, with 81 never squared. An exponent of 0 leaves 1.
    if (exp & 1) result = checked(result * base);
    exp >>= 1;
    if (exp == 0) break;
    base = checked(base * base);
  }
  return narrow(result);
}

std::strong_ordering Int::operator<=>(const Int& o) const {
  // Differing signs settle the order without looking at the limbs.
  if (neg_ != o.neg_) return neg_ ? std::strong_ordering::less : std::strong_ordering::greater;
  std::strong_ordering byMagnitude = std::strong_ordering::equal;
  for (size_t k = kLimbs; k-- > 0;) {
    if (mag_[k] != o.mag_[k]) {
      byMagnitude = mag_[k] <=> o.mag_[k];
      break;
    }
  }
  // For two negatives the larger magnitude is the smaller value, so the order is flipped: -5
  // against -3 is greater by magnitude and comes out less.
  return neg_ ? 0 <=> byMagnitude : byMagnitude;
}

}  // namespace korvel::math
