/*
 * Pins down how Int behaves: text and byte conversion, arithmetic, division, shifts, ordering and
 * powers, with magnitudes up to 2^256 - 1. Most tests loop over a table of cases and compare with
 * expected values, many of them built by num() from decimal text so that they do not depend on the
 * arithmetic under test. Arithmetic that leaves the range is expected to throw, while parsing and
 * encoding report errors through their result.
 */
#include "math/int.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::math {

// Makes failed expectations show decimal text. It stands outside the unnamed namespace because
// argument-dependent lookup from GoogleTest ignores the implicit using-directive that exposes
// unnamed members.
void PrintTo(const Int& v, std::ostream* os) { *os << v.toString(); }

namespace {

// 2^256 - 1, the largest magnitude; the next constant is 2^256, the first one refused.
constexpr std::string_view kMax =
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";
constexpr std::string_view kTwo256 =
    "115792089237316195423570985008687907853269984665640564039457584007913129639936";
// 2^255, the largest power of two that fits.
constexpr std::string_view kTwo255 =
    "57896044618658097711785492504343953926634992332820282019728792003956564819968";

// Parses a value a test relies on. Bad text records a failure and yields zero, so the test goes
// on; an ASSERT macro cannot be used here because it returns void. The error is read only when the
// expectation fails.
Int num(std::string_view text) {
  auto v = Int::fromString(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().text();
  return v.value_or(Int());
}

// Joins by append: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
std::string cat(std::string_view a, std::string_view b) {
  std::string out(a);
  out.append(b);
  return out;
}
std::string neg(std::string_view digits) { return cat("-", digits); }
// 10^zeros as text.
std::string pow10(size_t zeros) { return cat("1", std::string(zeros, '0')); }

TEST(IntText, RoundTrips) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"0", "0"},
      {"-0", "0"},
      {"000", "0"},
      {"1", "1"},
      {"-1", "-1"},
      {"007", "7"},
      {"-007", "-7"},
      {"18446744073709551616", "18446744073709551616"},  // 2^64, crosses a limb
      {"-9223372036854775809", "-9223372036854775809"},
      {std::string(kTwo255), std::string(kTwo255)},
      {std::string(kMax), std::string(kMax)},
      {neg(kMax), neg(kMax)},
      {std::string(5000, '0') + std::string(kMax), std::string(kMax)},  // long but in range
  };
  // Messages show at most 80 characters, since one input is more than 5000 digits long.
  for (const auto& c : cases) {
    auto v = Int::fromString(c.in);
    ASSERT_TRUE(v.has_value()) << c.in.substr(0, 80) << ": " << v.error().text();
    EXPECT_EQ(v->toString(), c.out) << c.in.substr(0, 80);
  }
  EXPECT_EQ(num(kMax), Int::maxValue());
  EXPECT_EQ(num(neg(kMax)), -Int::maxValue());
  // The text "0" alone would not reveal a leftover minus sign, so the sign is asked for directly.
  EXPECT_FALSE(num("-0").isNegative());
}

TEST(IntText, RefusesMalformedAndOutOfRange) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Offsets count bytes from the start of the text, sign included: the second minus of "--1" is at
  // offset 1. The sizes follow from the bit length of 10^n: 10^78 needs 260 bits and 10^1233 needs
  // 4096, which is still reported exactly, while 10^1234 needs 4100 and is only said to be more
  // than 4096. The text with a zero byte is given its length, as it would otherwise end at that
  // byte.
  const std::vector<Case> cases = {
      {"", "invalid integer: empty text"},
      {"-", "invalid integer: no digits"},
      {"+1", "invalid integer: byte 0x2b at offset 0 is not a decimal digit"},
      {"--1", "invalid integer: byte 0x2d at offset 1 is not a decimal digit"},
      {" 1", "invalid integer: byte 0x20 at offset 0 is not a decimal digit"},
      {"1 ", "invalid integer: byte 0x20 at offset 1 is not a decimal digit"},
      {"1\n", "invalid integer: byte 0x0a at offset 1 is not a decimal digit"},
      {"1_000", "invalid integer: byte 0x5f at offset 1 is not a decimal digit"},
      {"0x10", "invalid integer: byte 0x78 at offset 1 is not a decimal digit"},
      {"1.5", "invalid integer: byte 0x2e at offset 1 is not a decimal digit"},
      {"1e3", "invalid integer: byte 0x65 at offset 1 is not a decimal digit"},
      {std::string("12\0003", 4), "invalid integer: byte 0x00 at offset 2 is not a decimal digit"},
      {"\xd9\xa3", "invalid integer: byte 0xd9 at offset 0 is not a decimal digit"},
      {std::string(kTwo256), "integer out of range; got: 257, max: 256"},
      {neg(kTwo256), "integer out of range; got: 257, max: 256"},
      {cat("0", kTwo256), "integer out of range; got: 257, max: 256"},
      {pow10(78), "integer out of range; got: 260, max: 256"},  // 10^78
      {pow10(300), "integer out of range; got: 997, max: 256"},
      {pow10(1233), "integer out of range; got: 4096, max: 256"},
      {pow10(1234), "integer out of range; got: more than 4096 bits, max: 256"},
      {std::string(1'000'000, '9'), "integer out of range; got: more than 4096 bits, max: 256"},
      // A bad byte far down a long text is still found, before any range check.
      {cat(std::string(2000, '9'), "x"),
       "invalid integer: byte 0x78 at offset 2000 is not a decimal digit"},
  };
  for (const auto& c : cases) {
    auto v = Int::fromString(c.in);
    ASSERT_FALSE(v.has_value()) << c.in.substr(0, 80);
    EXPECT_EQ(v.error().text(), c.error) << c.in.substr(0, 80);
  }
}

// Width and alignment must act on the whole decimal text: 42 in a field of five gets three spaces
// before it.
TEST(IntText, FormatsThroughFmt) {
  EXPECT_EQ(fmt::format("{} wei", Int(-42)), "-42 wei");
  EXPECT_EQ(fmt::format("[{:>5}]", Int(42)), "[   42]");
  EXPECT_EQ(fmt::format("{}", Int::maxValue()), kMax);
}

TEST(IntArithmetic, AtTheBound) {
  const Int max = Int::maxValue();
  EXPECT_EQ(max - max, Int(0));
  EXPECT_FALSE((max - max).isNegative());
  // Evaluated from the left, so the middle result is max - 1 and nothing overflows; adding 1 first
  // would throw.
  EXPECT_EQ(max + Int(-1) + Int(1), max);
  EXPECT_EQ(
      -max - Int(-1),
      num(neg("115792089237316195423570985008687907853269984665640564039457584007913129639934")));
  EXPECT_EQ(max * Int(1), max);
  EXPECT_EQ(max * Int(-1), -max);
  EXPECT_EQ(max + -max, Int(0));
  // (2^128 - 1)^2 is the largest square of a 128-bit value and fits.
  const Int low128 = (Int(1) << 128) - Int(1);
  // The square is 2^256 - 2^129 + 1, just below the bound although both factors fill 128 bits.
  EXPECT_EQ((low128 * low128).toString(),
            "115792089237316195423570985008687907852589419931798687112530834793049593217025");

  // The range runs from -max to max, so one step beyond either end must throw, in either operand
  // order.
  EXPECT_THROW(max + Int(1), AmountOverflow);
  EXPECT_THROW(Int(1) + max, AmountOverflow);
  EXPECT_THROW(max * Int(2), AmountOverflow);
  EXPECT_THROW(-max - Int(1), AmountOverflow);
  EXPECT_THROW(-max + -max, AmountOverflow);
  EXPECT_THROW(max - -max, AmountOverflow);
  // 2^128 times 2^128 is 2^256, the smallest magnitude that does not fit. The next line checks
  // that a negative product is held to the same bound.
  EXPECT_THROW((Int(1) << 128) * (Int(1) << 128), AmountOverflow);
  EXPECT_THROW(-(Int(1) << 128) * (Int(1) << 128), AmountOverflow);
  EXPECT_THROW(max * max, AmountOverflow);

  Int acc = max;
  EXPECT_THROW(acc += Int(1), AmountOverflow);
  EXPECT_EQ(acc, max);  // a failed operation leaves its operand unchanged
}

TEST(IntArithmetic, OverflowIsOneCatchableType) {
  try {
    (void)(Int::maxValue() + Int(1));
    FAIL() << "no throw";
  } catch (const std::overflow_error& e) {
    // The handler takes the standard base class, so callers that know only std::overflow_error can
    // catch it; the cast then shows that the object is an AmountOverflow.
    EXPECT_NE(dynamic_cast<const AmountOverflow*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "integer overflow: result exceeds 256 bits");
  }
}

// Goes through the operations that could leave a minus sign on a zero: negation, a product with
// zero, exact remainders, a quotient truncated to zero and a sum that cancels. Comparing with zero
// might not reveal the sign, hence the isNegative checks.
TEST(IntArithmetic, NoNegativeZero) {
  const Int zero;
  EXPECT_EQ(-zero, zero);
  EXPECT_FALSE((-zero).isNegative());
  EXPECT_FALSE((Int(-5) * Int(0)).isNegative());
  EXPECT_FALSE((Int(-6) % Int(3)).isNegative());
  EXPECT_FALSE((Int(-6)).mod(Int(3)).isNegative());
  EXPECT_FALSE((Int(-1) / Int(2)).isNegative());
  EXPECT_EQ(Int(-3) + Int(3), zero);
  EXPECT_EQ(zero.sign(), 0);
}

TEST(IntArithmetic, SignAndAbs) {
  struct Case {
    Int v;
    int sign;
    Int abs;
  };
  // The last row is -2^63, whose absolute value does not fit in int64_t. Int must therefore widen
  // before it negates, and the expected value comes from text.
  const std::vector<Case> cases = {
      {Int(0), 0, Int(0)},
      {Int(7), 1, Int(7)},
      {Int(-7), -1, Int(7)},
      {-Int::maxValue(), -1, Int::maxValue()},
      {Int(std::numeric_limits<int64_t>::min()), -1, num("9223372036854775808")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.sign(), c.sign) << c.v.toString();
    EXPECT_EQ(c.v.abs(), c.abs) << c.v.toString();
    EXPECT_EQ(c.v.isZero(), c.sign == 0);
    EXPECT_EQ(c.v.isNegative(), c.sign < 0);
    EXPECT_EQ(c.v.isPositive(), c.sign > 0);
  }
}

TEST(IntDivision, TruncatingAndFloorSigns) {
  struct Case {
    Int a, b;
    Int quo, rem;    // toward zero; rem has the dividend's sign
    Int floor, mod;  // toward minus infinity; mod has the divisor's sign
  };
  const Int max = Int::maxValue();
  // In each row a = quo * b + rem and also a = floor * b + mod. The pairs differ only when the
  // remainder is not zero and the signs of a and b differ: -7 / 2 gives -3 and -1 when truncated,
  // but -4 and 1 when floored. For -max / 2 the truncated quotient is -(2^255 - 1) and the floor
  // is -2^255.
  const std::vector<Case> cases = {
      {7, 2, 3, 1, 3, 1},
      {-7, 2, -3, -1, -4, 1},
      {7, -2, -3, 1, -4, -1},
      {-7, -2, 3, -1, 3, -1},
      {6, 3, 2, 0, 2, 0},
      {-6, 3, -2, 0, -2, 0},
      {6, -3, -2, 0, -2, 0},
      {0, 5, 0, 0, 0, 0},
      {0, -5, 0, 0, 0, 0},
      {-1, 2, 0, -1, -1, 1},
      {1, -2, 0, 1, -1, -1},
      {2, 7, 0, 2, 0, 2},
      {-2, 7, 0, -2, -1, 5},
      {max, 1, max, 0, max, 0},
      {-max, 1, -max, 0, -max, 0},
      {max, -1, -max, 0, -max, 0},
      {-max, -1, max, 0, max, 0},
      {max, max, 1, 0, 1, 0},
      {-max, max, -1, 0, -1, 0},
      {max, 7, num("16541727033902313631938712144098272550467140666520080577065369143987589948562"),
       1, num("16541727033902313631938712144098272550467140666520080577065369143987589948562"), 1},
      {-max, 2, -num(kTwo255) + Int(1), -1, -num(kTwo255), 1},
      {max - Int(1), max, 0, max - Int(1), 0, max - Int(1)},
      {-(max - Int(1)), max, 0, -(max - Int(1)), -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.toString() + " / " + c.b.toString());
    EXPECT_EQ(c.a.quo(c.b), c.quo);
    EXPECT_EQ(c.a.rem(c.b), c.rem);
    // The operators must follow quo and rem, as C++ integers do, and not the floored pair.
    EXPECT_EQ(c.a / c.b, c.quo);
    EXPECT_EQ(c.a % c.b, c.rem);
    EXPECT_EQ(c.a.floorDiv(c.b), c.floor);
    EXPECT_EQ(c.a.mod(c.b), c.mod);
  }
}

TEST(IntDivision, ByZeroIsItsOwnError) {
  const Int a = 5;
  EXPECT_THROW((void)a.quo(0), DivisionByZero);
  EXPECT_THROW((void)a.rem(0), DivisionByZero);
  EXPECT_THROW((void)a.floorDiv(0), DivisionByZero);
  EXPECT_THROW((void)a.mod(0), DivisionByZero);
  // Zero divided by zero is an error too; a shortcut for a zero dividend must not skip the divisor
  // check.
  EXPECT_THROW((void)Int(0).quo(0), DivisionByZero);
  try {
    (void)(a / Int(0));
    FAIL() << "no throw";
  } catch (const std::overflow_error&) {
    FAIL() << "division by zero must not look like an amount overflow";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "integer division by zero");
  }
}

TEST(IntShift, LeftAndFlooringRight) {
  struct Case {
    Int v;
    unsigned n;
    Int left;  // unused when the left shift overflows
    bool leftOverflows;
    Int right;
  };
  const Int max = Int::maxValue();
  const Int two255 = num(kTwo255);
  // A right shift rounds toward minus infinity: -5 >> 1 is -3, and a negative value shifted far
  // enough stays at -1 rather than reaching 0. A left shift overflows once the magnitude needs
  // more than 256 bits: 2^64 << 191 is 2^255 and fits, 3 * 2^64 << 191 needs 257 bits and does
  // not. Zero can be shifted by any listed count, and a count of 4000000000 must not wrap.
  const std::vector<Case> cases = {
      {0, 0, 0, false, 0},
      {0, 1000, 0, false, 0},
      {1, 0, 1, false, 1},
      {1, 255, two255, false, 0},
      {1, 256, 0, true, 0},
      {-1, 255, -two255, false, -1},
      {-1, 256, 0, true, -1},
      {-1, 100000, 0, true, -1},
      {5, 1, 10, false, 2},
      {-5, 1, -10, false, -3},
      {-4, 1, -8, false, -2},
      {-4, 2, -16, false, -1},
      {-4, 3, -32, false, -1},
      {max, 0, max, false, max},
      {max, 1, 0, true, max / Int(2)},
      {max, 255, 0, true, 1},
      {max, 256, 0, true, 0},
      {-max, 255, 0, true, -2},
      {-max, 256, 0, true, -1},
      {-max, 4000000000u, 0, true, -1},
      {two255, 1, 0, true,
       num("28948022309329048855892746252171976963317496166410141009864396001978282409984")},
      {Int(3) << 64, 191, 0, true, 0},
      {Int(1) << 64, 191, two255, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.toString() + " shift " + std::to_string(c.n));
    if (c.leftOverflows) {
      // The cast discards the result, as only the exception matters here.
      EXPECT_THROW((void)(c.v << c.n), AmountOverflow);
    } else {
      EXPECT_EQ(c.v << c.n, c.left);
    }
    // Checked for overflowing rows too, since a right shift never makes the magnitude larger.
    EXPECT_EQ(c.v >> c.n, c.right);
  }
}

TEST(IntCompare, TotalOrderAcrossSignsAndLimbs) {
  const Int max = Int::maxValue();
  const Int two64 = Int(1) << 64;
  const Int two255 = num(kTwo255);
  // Strictly ascending.
  const std::vector<Int> order = {-max, -two255, -two64 - 1, -two64,    -2,     -1, 0,
                                  1,    2,       two64,      1 + two64, two255, max};
  for (size_t i = 0; i < order.size(); ++i) {
    for (size_t j = 0; j < order.size(); ++j) {
      SCOPED_TRACE(order[i].toString() + " vs " + order[j].toString());
      // The list is strictly ascending, so comparing the two indices gives the right answer for
      // each of the 169 pairs.
      EXPECT_EQ(order[i] <=> order[j], i <=> j);
      EXPECT_EQ(order[i] == order[j], i == j);
    }
  }
  EXPECT_EQ(min(Int(-3), Int(2)), Int(-3));
  // Qualified because the local variable max hides the function of the same name.
  EXPECT_EQ(math::max(Int(-3), Int(2)), Int(2));
  EXPECT_EQ(math::max(-max, max), max);
}

TEST(IntPow, CheckedAtTheBound) {
  struct Case {
    Int base;
    uint32_t exp;
    std::string want;  // empty: overflows
  };
  // An overflow may be reported only for the result, not for a spare step on the way. Repeated
  // squaring reaches 2^255 with 2^128 as its last factor, and squaring that once more would give
  // 2^256. Powers of 0, 1 and -1 must stay in range even at the largest exponent, which is odd, so
  // -1 keeps its sign. 3^161 needs 256 bits and 3^162 needs 257.
  const std::vector<Case> cases = {
      {0, 0, "1"},
      {7, 0, "1"},
      {0, 5, "0"},
      {1, std::numeric_limits<uint32_t>::max(), "1"},
      {-1, std::numeric_limits<uint32_t>::max(), "-1"},
      {-1, 4, "1"},
      {0, std::numeric_limits<uint32_t>::max(), "0"},
      {2, 255, std::string(kTwo255)},
      {-2, 255, neg(kTwo255)},
      {2, 256, ""},
      {-2, 256, ""},
      {10, 77, pow10(77)},
      {10, 78, ""},
      {3, 161, "65542350158517637872691969508970705427701150314738255642438471845988797065603"},
      {3, 162, ""},
      {2, std::numeric_limits<uint32_t>::max(), ""},
      {Int::maxValue(), 1, std::string(kMax)},
      {Int::maxValue(), 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.toString() + " ^ " + std::to_string(c.exp));
    if (c.want.empty()) {
      EXPECT_THROW((void)c.base.pow(c.exp), AmountOverflow);
    } else {
      EXPECT_EQ(c.base.pow(c.exp).toString(), c.want);
    }
  }
}

TEST(IntConvert, SixtyFourBitEdges) {
  using I64 = std::numeric_limits<int64_t>;
  using U64 = std::numeric_limits<uint64_t>;
  struct Case {
    Int v;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
  };
  // The two targets are judged separately: -1 fits only the signed one, 2^63 only the unsigned
  // one, and -2^63 - 1 neither. A value that does not fit gives an empty optional, not a truncated
  // number.
  const std::vector<Case> cases = {
      {0, 0, 0u},
      {-1, -1, std::nullopt},
      {I64::max(), I64::max(), static_cast<uint64_t>(I64::max())},
      {I64::min(), I64::min(), std::nullopt},
      {Int(I64::max()) + Int(1), std::nullopt, uint64_t{1} << 63},
      {Int(I64::min()) - Int(1), std::nullopt, std::nullopt},
      {U64::max(), std::nullopt, U64::max()},
      {Int(U64::max()) + Int(1), std::nullopt, std::nullopt},
      {-Int(U64::max()), std::nullopt, std::nullopt},
      {Int(1) << 128, std::nullopt, std::nullopt},
      {Int::maxValue(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.toString());
    EXPECT_EQ(c.v.toInt64(), c.i64);
    EXPECT_EQ(c.v.toUint64(), c.u64);
  }
  EXPECT_EQ(Int(I64::min()).toString(), "-9223372036854775808");
  EXPECT_EQ(Int(U64::max()).toString(), "18446744073709551615");
  // Narrow types must keep their value when widened: -128 stays negative and 65535 must not turn
  // into -1.
  EXPECT_EQ(Int(int8_t{-128}).toString(), "-128");
  EXPECT_EQ(Int(uint16_t{65535}).toString(), "65535");
}

TEST(IntBits, BitLen) {
  struct Case {
    Int v;
    unsigned bits;
  };
  // The length is that of the magnitude, so 1 and -1 both have one bit and zero has none. A power
  // 2^n needs n + 1 bits: 2^63 gives 64.
  const std::vector<Case> cases = {
      {0, 0},
      {1, 1},
      {-1, 1},
      {2, 2},
      {255, 8},
      {256, 9},
      {Int(1) << 63, 64},
      {Int(1) << 64, 65},
      {-(Int(1) << 200), 201},
      {Int::maxValue(), 256},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.bitLen(), c.bits) << c.v.toString();
}

TEST(IntBytes, BigEndianWords) {
  std::array<uint8_t, 32> one{};
  // The last byte is the least significant, so index 31 holds the 1.
  one[31] = 1;
  EXPECT_EQ(Int(1).toBigEndian32().value(), one);
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(Int(0).toBigEndian32().value(), (std::array<uint8_t, 32>{}));

  std::array<uint8_t, 32> ff;
  ff.fill(0xff);
  EXPECT_EQ(Int::maxValue().toBigEndian32().value(), ff);
  EXPECT_EQ(Int::fromBigEndian(ff).value(), Int::maxValue());

  // Byte order across limbs: 0x0102...20.
  std::array<uint8_t, 32> seq;
  // Each byte differs, so swapped limbs or reversed bytes would change both the decimal text and
  // the bytes written back.
  for (size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<uint8_t>(i + 1);
  const Int v = Int::fromBigEndian(seq).value();
  EXPECT_EQ(v.toString(),
            "455867356320691211509944977504407603390036387149619137164185182714736811808");
  EXPECT_EQ(v.toBigEndian32().value(), seq);

  // No bytes at all mean zero, not an error.
  EXPECT_EQ(Int::fromBigEndian({}).value(), Int(0));
  const Bytes short2 = {0x01, 0x00};
  EXPECT_EQ(Int::fromBigEndian(short2).value(), Int(256));
  // Forty bytes are more than a word holds, but leading zeros do not count: the range check looks
  // at the value, not at the input length.
  Bytes padded(40, 0);
  padded.back() = 7;
  EXPECT_EQ(Int::fromBigEndian(padded).value(), Int(7));

  // A 1 followed by 32 zero bytes is 2^256, hence the 257 bits in the error.
  Bytes wide33(33, 0);
  wide33[0] = 0x01;
  auto refused = Int::fromBigEndian(wide33);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "integer out of range; got: 257, max: 256");

  // The magnitude 1 would fit easily; the sign alone is the reason for the refusal.
  auto negative = Int(-1).toBigEndian32();
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().text(), "negative integer has no unsigned 256-bit encoding");
}

}  // namespace
}  // namespace korvel::math
