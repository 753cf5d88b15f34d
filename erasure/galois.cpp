/*
 * Arithmetic in GF(2^8) by table lookup, with the matrix product, inversion and encoding matrix
 * built on it. The tables are computed at compile time and stay constant, so the functions share
 * no mutable state. Adding and subtracting are both XOR in this field, which is why products and
 * row elimination accumulate with ^=. encodingMatrix fills a matrix through gfPow, then uses
 * invert and multiply to turn its top square into the identity.
 */
#include "erasure/galois.h"

#include <array>
#include <cassert>
#include <utility>

namespace korvel::erasure {
namespace {

struct Tables {
  std::array<uint8_t, 510> exp{};  // doubled so exp[log a + log b] needs no reduction
  // Zero has no logarithm: log[0] stays 0, the same as log[1], so callers must handle 0 before a
  // lookup.
  std::array<uint8_t, 256> log{};
};

constexpr Tables makeTables() {
  Tables t;
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.exp[i + 255] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    // Brings x back into a byte: 0x80 doubles to 0x100, which becomes 0x1D.
    if (x & 0x100) x ^= 0x11D;
  }
  return t;
}

constexpr Tables kTables = makeTables();

}  // namespace

uint8_t gfMul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  // Logs reach 254, so the index is at most 508.
  return kTables.exp[kTables.log[a] + kTables.log[b]];
}

uint8_t gfInv(uint8_t a) {
  assert(a != 0);
  return kTables.exp[255 - kTables.log[a]];
}

uint8_t gfPow(uint8_t a, unsigned e) {
  // Tested before a == 0 so that 0^0 is 1, which makes row 0 of the Vandermonde matrix 1, 0, 0 and
  // so on.
  if (e == 0) return 1;
  if (a == 0) return 0;
  return kTables.exp[(kTables.log[a] * static_cast<unsigned long>(e)) % 255];
}

Matrix multiply(const Matrix& a, const Matrix& b) {
  assert(a.cols == b.rows);
  Matrix out(a.rows, b.cols);
  for (size_t r = 0; r < a.rows; ++r) {
    for (size_t i = 0; i < a.cols; ++i) {
      const uint8_t f = a.at(r, i);
      if (f == 0) continue;
      for (size_t c = 0; c < b.cols; ++c) out.at(r, c) ^= gfMul(f, b.at(i, c));
    }
  }
  return out;
}

std::optional<Matrix> invert(const Matrix& a) {
  assert(a.rows == a.cols);
  const size_t n = a.rows;
  Matrix work = a;
  Matrix inv(n, n);
  for (size_t i = 0; i < n; ++i) inv.at(i, i) = 1;
  auto swapRows = [n](Matrix& m, size_t x, size_t y) {
    for (size_t c = 0; c < n; ++c) std::swap(m.at(x, c), m.at(y, c));
  };
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    while (pivot < n && work.at(pivot, col) == 0) ++pivot;
    if (pivot == n) return std::nullopt;
    if (pivot != col) {
      swapRows(work, pivot, col);
      swapRows(inv, pivot, col);
    }
    const uint8_t scale = gfInv(work.at(col, col));
    for (size_t c = 0; c < n; ++c) {
      work.at(col, c) = gfMul(work.at(col, c), scale);
      inv.at(col, c) = gfMul(inv.at(col, c), scale);
    }
    for (size_t r = 0; r < n; ++r) {
      // Copied, not referenced, because the loop below clears this very cell while f is still
      // needed.
      const uint8_t f = work.at(r, col);
      if (r == col || f == 0) continue;
      for (size_t c = 0; c < n; ++c) {
        work.at(r, c) ^= gfMul(f, work.at(col, c));
        inv.at(r, c) ^= gfMul(f, inv.at(col, c));
      }
    }
  }
  return inv;
}

Matrix encodingMatrix(int k, int m) {
  // Row numbers are cast to a byte, so row 256 would repeat row 0 and the points would no longer
  // be distinct.
  assert(k >= 1 && m >= 0 && k + m <= 256);
  const size_t rows = static_cast<size_t>(k + m);
  const size_t cols = static_cast<size_t>(k);
  Matrix vandermonde(rows, cols);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      vandermonde.at(r, c) = gfPow(static_cast<uint8_t>(r), static_cast<unsigned>(c));
    }
  }
  Matrix top(cols, cols);
  top.cells.assign(vandermonde.cells.begin(), vandermonde.cells.begin() + cols * cols);
  // Rows of distinct points: the top square is always invertible.
  return multiply(vandermonde, *invert(top));
}

}  // namespace korvel::erasure
