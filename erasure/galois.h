#pragma once
// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and generator 2, and the small
// matrices over it that the coder needs. Only matrix set-up runs here; ISA-L does the byte work.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvel::erasure {

uint8_t gfMul(uint8_t a, uint8_t b);
// The multiplicative inverse; a must not be 0.
uint8_t gfInv(uint8_t a);
uint8_t gfPow(uint8_t a, unsigned e);

// A row-major matrix over GF(2^8).
struct Matrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<uint8_t> cells;

  Matrix() = default;
  Matrix(size_t r, size_t c) : rows(r), cols(c), cells(r * c, 0) {}
  uint8_t& at(size_t r, size_t c) { return cells[r * cols + c]; }
  uint8_t at(size_t r, size_t c) const { return cells[r * cols + c]; }
  const uint8_t* row(size_t r) const { return cells.data() + r * cols; }
};

Matrix multiply(const Matrix& a, const Matrix& b);
// The inverse of a square matrix, or nothing when it is singular.
std::optional<Matrix> invert(const Matrix& a);
// The (k + m) x k systematic encoding matrix: the Vandermonde matrix with entry r^c, times the
// inverse of its top k x k square. Requires 1 <= k and k + m <= 256.
Matrix encodingMatrix(int k, int m);

}  // namespace korvel::erasure
