#pragma once
// Int: the signed integer of chain amounts. Its magnitude is at most 2^256 - 1, so the range is
// symmetric: -(2^256 - 1) ..= 2^256 - 1. Every operation whose exact result leaves that range
// throws AmountOverflow (the chain runner turns it into an aborted message); division by zero
// throws DivisionByZero. Nothing ever wraps or saturates.
//
// Division comes in two roundings: quo/rem (and / %) truncate toward zero, as C++ does;
// floorDiv/mod round toward minus infinity. Right shift of a negative value floors too.
//
// Decimal text: an optional leading '-' and at least one digit 0-9; leading zeros are accepted,
// "-0" is zero. No '+', no white space, no other base, no separators.

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::math {

// A result would need more than 256 bits of magnitude.
class AmountOverflow : public std::overflow_error {
 public:
  AmountOverflow() : std::overflow_error("integer overflow: result exceeds 256 bits") {}
};

// Division or remainder by zero: a programming fault, never an amount overflow.
class DivisionByZero : public std::domain_error {
 public:
  DivisionByZero() : std::domain_error("integer division by zero") {}
};

template <class T>
concept SmallInteger = std::integral<T> && !std::same_as<T, bool> && sizeof(T) <= sizeof(uint64_t);

class Int {
 public:
  static constexpr unsigned kMaxBitLen = 256;

  constexpr Int() = default;

  // Every 64-bit (or narrower) integer fits, so this never fails. Implicit, because amounts
  // mix with plain literals (x * 2, x > 0).
  template <SmallInteger T>
  constexpr Int(T v) {
    if constexpr (std::is_signed_v<T>) {
      neg_ = v < 0;
      mag_[0] = neg_ ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    } else {
      mag_[0] = v;
    }
  }

  // 2^256 - 1, the largest magnitude.
  static Int maxValue();

  // Decimal text as described above. Errors: "invalid integer: ..." for malformed text,
  // "integer out of range; got: <bits>, max: 256" for a value past the bound.
  static Result<Int> fromString(std::string_view text);
  std::string toString() const;

  // Unsigned big-endian bytes of any length (leading zeros allowed); the value must fit 256 bits.
  static Result<Int> fromBigEndian(BytesView bytes);
  // The 32-byte big-endian word of a non-negative value (EVM uint256 / EIP-712 encoding).
  Result<std::array<uint8_t, 32>> toBigEndian32() const;

  std::optional<int64_t> toInt64() const;
  std::optional<uint64_t> toUint64() const;

  bool isZero() const { return (mag_[0] | mag_[1] | mag_[2] | mag_[3]) == 0; }
  bool isNegative() const { return neg_; }
  bool isPositive() const { return !neg_ && !isZero(); }
  int sign() const { return neg_ ? -1 : (isZero() ? 0 : 1); }
  // Bits of the magnitude; 0 for zero.
  unsigned bitLen() const;

  Int abs() const;
  Int operator-() const;

  // Hidden friends, so a plain integer converts on either side (1 + x as well as x + 1).
  friend Int operator+(const Int& a, const Int& b) { return a.add(b); }
  friend Int operator-(const Int& a, const Int& b) { return a.sub(b); }
  friend Int operator*(const Int& a, const Int& b) { return a.mul(b); }
  Int& operator+=(const Int& o) { return *this = add(o); }
  Int& operator-=(const Int& o) { return *this = sub(o); }
  Int& operator*=(const Int& o) { return *this = mul(o); }

  // Truncating division: quo rounds toward zero, rem takes the sign of the dividend.
  Int quo(const Int& divisor) const;
  Int rem(const Int& divisor) const;
  friend Int operator/(const Int& a, const Int& b) { return a.quo(b); }
  friend Int operator%(const Int& a, const Int& b) { return a.rem(b); }
  Int& operator/=(const Int& o) { return *this = quo(o); }
  Int& operator%=(const Int& o) { return *this = rem(o); }

  // Floor division: floorDiv rounds toward minus infinity, mod takes the sign of the divisor,
  // so floorDiv(b) * b + mod(b) == *this.
  Int floorDiv(const Int& divisor) const;
  Int mod(const Int& divisor) const;

  // Left shift throws AmountOverflow when a set bit would pass bit 255.
  Int operator<<(unsigned n) const;
  // Arithmetic shift: floor(*this / 2^n), so -1 >> n == -1.
  Int operator>>(unsigned n) const;
  Int& operator<<=(unsigned n) { return *this = *this << n; }
  Int& operator>>=(unsigned n) { return *this = *this >> n; }

  // *this ^ exp; 0^0 == 1.
  Int pow(uint32_t exp) const;

  // Zero is never negative, so member-wise equality is value equality.
  bool operator==(const Int& o) const = default;
  std::strong_ordering operator<=>(const Int& o) const;

 private:
  friend struct IntAccess;

  Int add(const Int& o) const;
  Int sub(const Int& o) const;
  Int mul(const Int& o) const;

  std::array<uint64_t, 4> mag_{};  // magnitude, least significant limb first
  bool neg_ = false;               // false for zero
};

// By value, so a temporary argument cannot leave a dangling reference.
inline Int min(const Int& a, const Int& b) { return b < a ? b : a; }
inline Int max(const Int& a, const Int& b) { return a < b ? b : a; }

}  // namespace korvel::math

template <>
struct fmt::formatter<korvel::math::Int> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const korvel::math::Int& v, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(v.toString(), ctx);
  }
};
