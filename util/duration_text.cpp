#include "util/duration_text.h"

#include <array>
#include <string_view>

namespace korvel {

namespace {

// The text is built backwards from the end of a fixed buffer.
class Backwards {
 public:
  void put(char c) { buf_[--w_] = c; }
  void put(std::string_view s) {
    for (size_t i = s.size(); i > 0; --i) put(s[i - 1]);
  }
  // Writes the low `prec` decimal digits of v as a fraction, without trailing zeros and
  // without the point when they are all zero; returns v with those digits removed.
  uint64_t frac(uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  }
  void integer(uint64_t v) {
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string str() const { return std::string(buf_.data() + w_, buf_.size() - w_); }

 private:
  std::array<char, 40> buf_{};
  size_t w_ = buf_.size();
};

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  constexpr uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = 0 - u;  // also right for the most negative value

  Backwards b;
  if (u < kSecond) {
    // Below one second the unit shrinks so that the integer part is not zero.
    int prec = 0;
    b.put('s');
    if (u == 0) return "0s";
    if (u < kMicro) {
      b.put('n');
    } else if (u < kMilli) {
      prec = 3;
      b.put("\u00b5");  // micro sign
    } else {
      prec = 6;
      b.put('m');
    }
    u = b.frac(u, prec);
    b.integer(u);
  } else {
    b.put('s');
    u = b.frac(u, 9);
    b.integer(u % 60);
    u /= 60;
    if (u > 0) {
      b.put('m');
      b.integer(u % 60);
      u /= 60;
      if (u > 0) {
        b.put('h');
        b.integer(u);
      }
    }
  }
  if (neg) b.put('-');
  return b.str();
}

}  // namespace korvel
