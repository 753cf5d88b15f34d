#pragma once
// The Amount of the storage records: wei as decimal text on the wire, at most 256 bits, and
// absent distinct from zero. In the generated records an amount field holds its wire text; the
// empty text is an absent amount (a field missing from the wire, or present with empty text,
// decodes to it). Absent is written as "0".

#include <optional>
#include <string>
#include <string_view>

#include "math/int.h"
#include "util/error.h"

namespace korvel::storage {

class Amount {
 public:
  Amount() = default;  // absent
  Amount(math::Int value) : value_(std::move(value)) {}
  template <math::SmallInteger T>
  Amount(T value) : value_(math::Int(value)) {}

  static Amount absent() { return Amount(); }

  bool isAbsent() const { return !value_.has_value(); }
  bool isSet() const { return value_.has_value(); }
  // The value; an absent amount counts as zero.
  math::Int value() const { return value_.value_or(math::Int()); }
  bool isZeroOrAbsent() const { return !value_ || value_->isZero(); }

  // Absent equals only absent; a set zero is not absent.
  bool operator==(const Amount& o) const = default;

 private:
  std::optional<math::Int> value_;
};

// Wire text → amount. "" → absent; otherwise decimal text of at most 256 bits. Errors:
// "integer out of range; got: <bits>, max: 256" and the decimal parser's texts.
Result<Amount> decodeAmount(std::string_view text);

// Amount → wire text; absent is "0".
std::string encodeAmount(const Amount& amount);

// The in-record text of an amount: "" for absent, else its decimal text.
std::string amountText(const Amount& amount);

// Reads an amount field of a record that passed decodeRecord (or was built with amountText).
// Malformed text there is a programming fault: std::invalid_argument.
Amount amountOf(std::string_view text);

// The same for a field that always holds an amount: absent is a programming fault too.
inline math::Int amountIn(std::string_view text) { return amountOf(text).value(); }

}  // namespace korvel::storage
