/*
 * Checks the coder and its GF(2^8) matrix code against a slow reference that shares no arithmetic
 * with them. In the rebuild tests, generated data shards are completed with the reference's parity
 * into a known segment, entries of a copy are emptied or corrupted, and the outcome is compared
 * with that segment or with an exact error text. The in-place and the leased form of Reconstruct
 * go through the same edge sizes and error cases by way of small adapters. Lengths are written out
 * as numbers: if the chunk, piece or split size in the coder changes, these tests may still pass
 * but no longer sit on the edges they aim at.
 */
#include "erasure/coder.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "erasure/galois.h"
#include "util/hex.h"

namespace korvel::erasure {
namespace {

// An independent reference: bitwise GF(2^8) arithmetic from the polynomial, the Vandermonde
// construction, Gauss-Jordan inversion and encoding by plain loops.
namespace ref {

using Row = std::vector<uint8_t>;
using Mat = std::vector<Row>;

// Shift-and-add: x is doubled once per bit of y and added into p by XOR where that bit is set.
// Reducing by 0x11D as soon as bit 8 appears keeps x within a byte. For 0x80 * 2 the low bit of y
// is clear, x becomes 0x100 and then 0x1D, and the next bit adds it, giving 0x1D.
uint8_t mul(uint8_t a, uint8_t b) {
  unsigned x = a, y = b, p = 0;
  while (y != 0) {
    if (y & 1) p ^= x;
    y >>= 1;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(p);
}

// Tries every non-zero byte until the product is 1. Zero has no inverse, so it is recorded as a
// test failure and 0 is returned; ADD_FAILURE does not stop the caller.
uint8_t inv(uint8_t a) {
  for (unsigned b = 1; b < 256; ++b) {
    if (mul(a, static_cast<uint8_t>(b)) == 1) return static_cast<uint8_t>(b);
  }
  ADD_FAILURE() << "no inverse of " << int(a);
  return 0;
}

// Exponent 0 gives 1 even for a = 0. The first Vandermonde row relies on this: it must be 1, 0, 0,
// ... and not all zeros.
uint8_t pow(uint8_t a, int e) {
  uint8_t p = 1;
  for (int i = 0; i < e; ++i) p = mul(p, a);
  return p;
}

// Takes its argument by value because it reduces it to the identity; the same row steps applied to
// b, which starts as the identity, turn b into the inverse.
Mat inverse(Mat a) {
  const size_t n = a.size();
  Mat b(n, Row(n, 0));
  for (size_t i = 0; i < n; ++i) b[i][i] = 1;
  for (size_t c = 0; c < n; ++c) {
    // A zero on the diagonal cannot be scaled to 1, so a lower row with a non-zero entry in this
    // column is swapped in, in both matrices alike.
    size_t p = c;
    while (a[p][c] == 0) ++p;
    std::swap(a[p], a[c]);
    std::swap(b[p], b[c]);
    // Taken before the loop, since a[c][c] itself becomes 1 when j reaches c.
    const uint8_t s = inv(a[c][c]);
    for (size_t j = 0; j < n; ++j) {
      a[c][j] = mul(a[c][j], s);
      b[c][j] = mul(b[c][j], s);
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      // A copy, not a reference: a[r][c] turns to zero at j == c, and the columns after it still
      // need the old factor.
      const uint8_t f = a[r][c];
      for (size_t j = 0; j < n; ++j) {
        a[r][j] ^= mul(f, a[c][j]);
        b[r][j] ^= mul(f, b[c][j]);
      }
    }
  }
  return b;
}

// Row r holds the powers 1, r, r^2, ... of its own index. The first k indexes are distinct, so the
// top square is invertible, which the pivot search in inverse counts on. Multiplying by that
// inverse turns the top k rows into the identity, and rows k onwards become the parity rows.
// Indexes are cast to a byte, so k + m may not pass 256.
Mat encodingMatrix(int k, int m) {
  Mat v(static_cast<size_t>(k + m), Row(static_cast<size_t>(k)));
  for (int r = 0; r < k + m; ++r) {
    for (int c = 0; c < k; ++c) v[r][c] = pow(static_cast<uint8_t>(r), c);
  }
  const Mat top = inverse(Mat(v.begin(), v.begin() + k));
  Mat e(v.size(), Row(static_cast<size_t>(k), 0));
  for (int r = 0; r < k + m; ++r) {
    for (int c = 0; c < k; ++c) {
      for (int j = 0; j < k; ++j) e[r][c] ^= mul(v[r][j], top[j][c]);
    }
  }
  return e;
}

// Every product by the bitwise rule, looked up so that shards of megabytes stay quick.
const std::vector<Row>& products() {
  // Built on the first call and shared by later ones, so the 65536 bitwise products are worked out
  // once per test run.
  static const std::vector<Row> table = [] {
    std::vector<Row> t(256, Row(256));
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned b = 0; b < 256; ++b) t[a][b] = mul(uint8_t(a), uint8_t(b));
    }
    return t;
  }();
  return table;
}

// Needs at least one data shard, since the parity length is taken from data[0], and data shards of
// equal length.
std::vector<Bytes> parity(const std::vector<Bytes>& data, int m) {
  const int k = static_cast<int>(data.size());
  const Mat e = encodingMatrix(k, m);
  const auto& times = products();
  std::vector<Bytes> out(static_cast<size_t>(m), Bytes(data[0].size(), 0));
  for (int p = 0; p < m; ++p) {
    for (int c = 0; c < k; ++c) {
      // One coefficient serves a whole shard, so its row of products is picked once and the inner
      // loop is a lookup and an XOR per byte.
      const Row& by = times[e[k + p][c]];
      for (size_t b = 0; b < data[0].size(); ++b) out[p][b] ^= by[data[c][b]];
    }
  }
  return out;
}

}  // namespace ref

// Shard i, byte j of the golden segments.
std::vector<Bytes> patternData(int k, size_t len) {
  // The golden parity strings depend on this formula, so a change here means new strings. Values
  // wrap at 256: shard 9, byte 15 is 333 + 165 + 5 = 503, stored as 247.
  std::vector<Bytes> data(static_cast<size_t>(k), Bytes(len));
  for (int i = 0; i < k; ++i) {
    for (size_t j = 0; j < len; ++j) data[i][j] = static_cast<uint8_t>(i * 37 + j * 11 + 5);
  }
  return data;
}

// A xorshift generator, so a seed gives the same bytes on every run and a failure can be repeated.
// The state runs on from shard to shard, so the shards of one segment differ.
std::vector<Bytes> randomData(int k, size_t len, uint32_t seed) {
  std::vector<Bytes> data(static_cast<size_t>(k), Bytes(len));
  // The + 1 gives seed 0 a non-zero state; from zero the shifts below would yield nothing but
  // zeros.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& shard : data) {
    for (auto& b : shard) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
  }
  return data;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so only work in void
// functions. The streamed error text is evaluated only when the expectation fails.
Coder makeCoder(int k, int m) {
  auto coder = Coder::create(k, m);
  EXPECT_TRUE(coder) << coder.error().text();
  return std::move(*coder);
}

// The output spans point into the parity vectors, so encode writes straight into what is returned.
// The vectors must have their full length before the spans are taken.
std::vector<Bytes> encodeWith(const Coder& coder, const std::vector<Bytes>& data) {
  std::vector<BytesView> in(data.begin(), data.end());
  std::vector<Bytes> parity(static_cast<size_t>(coder.parityShards()),
                            Bytes(data.empty() ? 0 : data[0].size()));
  std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
  auto r = coder.encode(in, out);
  EXPECT_TRUE(r) << r.error().text();
  return parity;
}

// The whole segment, data then parity, as the reference encodes it.
std::vector<Shard> segment(const std::vector<Bytes>& data, int m) {
  // Parity comes from the reference and not from the coder under test, so a mistake in encode
  // cannot hide a matching one in rebuilding.
  std::vector<Shard> shards(data.begin(), data.end());
  for (auto& p : ref::parity(data, m)) shards.emplace_back(std::move(p));
  return shards;
}

// Turns success into the text "ok", so one EXPECT_EQ covers both outcomes and a mismatch prints
// the actual error. A value held by the result is not looked at.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// Reconstruct into leased buffers, written back into the list so results compare as one.
Result<void> reconstructLeased(std::vector<Shard>& shards, int k, int m, ShardBufferPool& pool) {
  auto rebuilt = Reconstruct(std::span<const Shard>(shards), k, m, pool);
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  if (rebuilt->size() != shards.size()) return fail("one rebuilt entry per shard expected");
  for (size_t i = 0; i < shards.size(); ++i) {
    // A present shard must come back as an empty buffer at its index. Missing ones are copied into
    // the list, so the caller can compare it with the full segment just as after the in-place
    // form.
    if (shards[i] && !(*rebuilt)[i].empty()) return fail("a present shard was rebuilt");
    if (!shards[i]) shards[i] = Bytes((*rebuilt)[i].view().begin(), (*rebuilt)[i].view().end());
  }
  return {};
}

// Room for the rebuilt shards, with one idle buffer of len bytes full of junk, so a byte the
// rebuild leaves unwritten shows.
std::unique_ptr<ShardBufferPool> junkPool(size_t len) {
  auto pool = std::make_unique<ShardBufferPool>(2 * len + (4 << 20));
  // This lease ends when the function returns, while the pool lives on in the returned pointer;
  // that leaves the junk-filled buffer idle for the rebuild to pick up.
  auto b = pool->acquire(len);
  std::fill_n(b.data(), b.size(), uint8_t{0xA5});
  return pool;
}

// Covers all 65536 products. Inverses are checked by multiplying back with the reference, and zero
// is skipped because it has none.
TEST(GaloisTest, MultiplyAndInverseAgreeWithBitwiseArithmetic) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(gfMul(uint8_t(a), uint8_t(b)), ref::mul(uint8_t(a), uint8_t(b))) << a << "*" << b;
    }
    if (a != 0) {
      ASSERT_EQ(ref::mul(uint8_t(a), gfInv(uint8_t(a))), 1) << a;
    }
    // Non-zero elements repeat with period 255: exponent 254 gives the inverse, 255 gives 1 and
    // 256 gives a again. Exponent 0 must give 1 for a = 0 too.
    for (int e : {0, 1, 2, 7, 254, 255, 256}) {
      ASSERT_EQ(gfPow(uint8_t(a), unsigned(e)), ref::pow(uint8_t(a), e)) << a << "^" << e;
    }
  }
}

// The shapes include a code without parity and two that use all 256 possible rows, 1+255 and
// 20+236.
TEST(GaloisTest, EncodingMatrixIsTheReferenceMatrix) {
  for (auto [k, m] : {std::pair{1, 0}, std::pair{1, 255}, std::pair{4, 2}, std::pair{10, 4},
                      std::pair{17, 3}, std::pair{20, 236}}) {
    SCOPED_TRACE(std::to_string(k) + "+" + std::to_string(m));
    const Matrix got = encodingMatrix(k, m);
    const ref::Mat want = ref::encodingMatrix(k, m);
    ASSERT_EQ(got.rows, want.size());
    ASSERT_EQ(got.cols, size_t(k));
    for (size_t r = 0; r < want.size(); ++r) {
      ASSERT_EQ(Bytes(got.row(r), got.row(r) + k), want[r]) << "row " << r;
    }
  }
}

// Two equal rows make the first matrix singular. The second has determinant 1*4 ^ 2*3 = 4 ^ 6 = 2,
// so it has an inverse, and multiplying by it must give the identity.
TEST(GaloisTest, InvertRefusesSingularMatrices) {
  Matrix m(2, 2);
  m.cells = {3, 5, 3, 5};
  EXPECT_FALSE(invert(m));
  m.cells = {1, 2, 3, 4};
  auto inv = invert(m);
  ASSERT_TRUE(inv);
  const Matrix one = multiply(m, *inv);
  EXPECT_EQ(one.cells, (std::vector<uint8_t>{1, 0, 0, 1}));
}

// Parity of a fixed pattern, computed once by the reference above and pinned here.
TEST(CoderTest, GoldenParity) {
  struct Case {
    int k, m;
    std::vector<std::string> parityHex;
  };
  const Case cases[] = {
      {4, 2, {"cc8485f24adb3cd7a82783b79d1c910e", "9ba1418882bb3fffe8e5f740922b657c"}},
      {10,
       4,
       {"894ba8c9af9ca2b2f137bb8983465504", "099c7d5ab16fad8edafcac1c10857208",
        "c5356be8b1ecae95cad2059ce326dae3", "3ae886fc0629b3d6ba9f8809ea63a690"}},
  };
  // Reference and coder are each held to the pinned strings, so a change that moved both in the
  // same way would still fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + "+" + std::to_string(c.m));
    const auto data = patternData(c.k, 16);
    std::vector<std::string> refHex, coderHex;
    for (const auto& p : ref::parity(data, c.m)) refHex.push_back(hexEncode(p));
    for (const auto& p : encodeWith(makeCoder(c.k, c.m), data)) coderHex.push_back(hexEncode(p));
    EXPECT_EQ(refHex, c.parityHex);
    EXPECT_EQ(coderHex, c.parityHex);

    // Reconstruct writes the same parity into empty entries.
    std::vector<Shard> shards(data.begin(), data.end());
    // The added entries hold no buffer, so they count as missing parity. With all parity missing
    // no shard is left to compare, and rebuilding amounts to encoding.
    shards.resize(size_t(c.k + c.m));
    ASSERT_EQ(errorText(Reconstruct(shards, c.k, c.m)), "ok");
    for (int j = 0; j < c.m; ++j) EXPECT_EQ(hexEncode(*shards[c.k + j]), c.parityHex[j]);
  }
}

TEST(CoderTest, EncodeAgreesWithReference) {
  // Lengths around ISA-L's vector widths and past the coder's internal chunking.
  struct Case {
    int k, m;
    size_t len;
  };
  // 1+0 has no parity buffers at all. The last length is two full 64 KiB chunks and a tail of 33
  // bytes.
  const Case cases[] = {{1, 0, 33},   {1, 1, 1},  {2, 3, 31},   {3, 1, 64},
                        {4, 2, 1000}, {5, 7, 65}, {17, 7, 257}, {4, 2, 2 * 65536 + 33}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + "+" + std::to_string(c.m) + " len " + std::to_string(c.len));
    const auto data = randomData(c.k, c.len, seed++);
    EXPECT_EQ(encodeWith(makeCoder(c.k, c.m), data), ref::parity(data, c.m));
  }
}

// Every set of missing shards of the given size or smaller, as index lists.
std::vector<std::vector<size_t>> lossPatterns(size_t n, size_t maxMissing) {
  // Bit i of the mask stands for shard i, so n must stay below 32. Masks start at 1, which leaves
  // out the case where nothing is lost.
  std::vector<std::vector<size_t>> out;
  for (uint32_t mask = 1; mask < (1u << n); ++mask) {
    if (size_t(__builtin_popcount(mask)) > maxMissing) continue;
    std::vector<size_t> lost;
    for (size_t i = 0; i < n; ++i) {
      if (mask & (1u << i)) lost.push_back(i);
    }
    out.push_back(std::move(lost));
  }
  return out;
}

std::string describe(const std::vector<size_t>& lost) {
  std::string s = "lost";
  for (size_t i : lost) s += " " + std::to_string(i);
  return s;
}

TEST(ReconstructTest, EveryLossOfUpToParityCountIsRebuilt) {
  struct Case {
    int k, m;
    size_t len;
  };
  // 4+2: all 6 singles and 15 pairs; 10+4: every pattern of up to 4 of 14.
  for (auto c : {Case{4, 2, 100}, Case{10, 4, 77}}) {
    const auto whole = segment(randomData(c.k, c.len, 7), c.m);
    const auto patterns = lossPatterns(size_t(c.k + c.m), size_t(c.m));
    // Guards the generator, so that a pattern dropped by mistake is noticed: 6 + 15 = 21 for 4+2,
    // and 14 + 91 + 364 + 1001 = 1470 for 10+4.
    ASSERT_EQ(patterns.size(), c.k == 4 ? 21u : 1470u);
    for (const auto& lost : patterns) {
      SCOPED_TRACE(std::to_string(c.k) + "+" + std::to_string(c.m) + " " + describe(lost));
      auto shards = whole;
      for (size_t i : lost) shards[i].reset();
      ASSERT_EQ(errorText(Reconstruct(shards, c.k, c.m)), "ok");
      // Compares the whole list, so a present shard that was altered fails as well as one rebuilt
      // wrongly.
      ASSERT_EQ(shards, whole);
    }
  }
}

TEST(ReconstructTest, LongShardsAcrossChunks) {
  // Three full chunks and a tail of 5 bytes, all within one 256 KiB piece and too short for a
  // second thread.
  const size_t len = 3 * 65536 + 5;
  const auto whole = segment(randomData(4, len, 11), 2);
  // The losses take different ways through the plan: nothing lost compares both parity rows, {4,
  // 5} writes both from the ready parity tables, {0} decodes and still has shard 5 to compare, and
  // {3, 4}, {1, 5} and {0, 2} decode with no shard left over.
  for (const std::vector<size_t>& lost :
       {std::vector<size_t>{}, {0}, {3, 4}, {1, 5}, {4, 5}, {0, 2}}) {
    SCOPED_TRACE(describe(lost));
    auto shards = whole;
    for (size_t i : lost) shards[i].reset();
    ASSERT_EQ(errorText(Reconstruct(shards, 4, 2)), "ok");
    EXPECT_EQ(shards, whole);
  }
}

TEST(ReconstructTest, KeepsPresentBuffers) {
  auto shards = segment(randomData(4, 4096, 3), 2);
  shards[1].reset();
  shards[4].reset();
  std::vector<const uint8_t*> before;
  // The null pointers stand in for the missing shards so that positions in before match shard
  // indexes.
  for (auto& s : shards) before.push_back(s ? s->data() : nullptr);
  ASSERT_EQ(errorText(Reconstruct(shards, 4, 2)), "ok");
  for (size_t i : {0, 2, 3, 5}) EXPECT_EQ(shards[i]->data(), before[i]) << "shard " << i;
}

TEST(ReconstructTest, CorruptionFailsVerification) {
  const size_t len = 2 * 65536 + 9;
  const auto whole = segment(randomData(4, len, 5), 2);
  struct Case {
    std::string name;
    std::vector<size_t> lost;
    size_t shard, byte;
  };
  // At most one shard is lost in each case: with two gone, the four left are all decoding inputs
  // and nothing remains to disagree. A flipped bit in an input still shows, because it changes the
  // predicted value of the compared shard. Byte 65536 is the first of the second chunk, and len -
  // 1 lies in the 9-byte tail.
  const Case cases[] = {
      {"parity, nothing missing", {}, 4, 0},
      {"last parity byte", {}, 5, len - 1},
      {"data, nothing missing", {}, 2, 70000},
      {"parity left over after a data loss", {1}, 5, 3},
      {"parity used to rebuild a data shard", {0}, 4, len - 1},
      {"data beside a lost parity", {5}, 3, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shards = whole;
    for (size_t i : c.lost) shards[i].reset();
    (*shards[c.shard])[c.byte] ^= 0x40;
    EXPECT_EQ(errorText(Reconstruct(shards, 4, 2)), "erasure shards failed verification");
  }
}

TEST(ReconstructTest, RebuildGoesOnPastADisagreement) {
  // A lost data shard rebuilt from 0, 2, 3, 4 is right even when shard 5 disagrees early on.
  const size_t len = 3 * 65536;
  const auto whole = segment(randomData(4, len, 9), 2);
  auto shards = whole;
  shards[1].reset();
  (*shards[5])[10] ^= 1;
  // Calls the coder directly because the free function turns a disagreement into an error. Here
  // the call succeeds and the answer is false, which lets the rebuilt bytes be examined.
  auto agree = makeCoder(4, 2).reconstructAndVerify(shards);
  ASSERT_TRUE(agree) << agree.error().text();
  EXPECT_FALSE(*agree);
  // The flipped byte lies in the first of three chunks, so equality here shows that the other two
  // were still written.
  EXPECT_EQ(shards[1], whole[1]);
}

TEST(ReconstructTest, BothHalvesOfALargeShardAreRebuiltAndChecked) {
  // Past a megabyte the bytes are split in two halves done at once.
  const size_t len = (2 << 20) + 65536 + 7;
  const auto whole = segment(randomData(4, len, 13), 2);
  {
    auto shards = whole;
    shards[2].reset();
    ASSERT_EQ(errorText(Reconstruct(shards, 4, 2)), "ok");
    EXPECT_EQ(shards, whole);
  }
  // The length makes nine pieces, the last one short. The offsets fall in the first piece, in the
  // fifth (1146883 is past 4 * 262144) and in the final 7 bytes, so the disagreement is met early,
  // midway and at the very end.
  for (size_t byte : {size_t{100}, len / 2 + 65536, len - 1}) {
    SCOPED_TRACE(byte);
    auto shards = whole;
    shards[2].reset();
    (*shards[5])[byte] ^= 0x08;
    auto agree = makeCoder(4, 2).reconstructAndVerify(shards);
    ASSERT_TRUE(agree) << agree.error().text();
    EXPECT_FALSE(*agree);
    EXPECT_EQ(shards[2], whole[2]);  // rebuilt whole on both sides of the disagreement
  }
}

TEST(ReconstructTest, ShardSizesAtChunkPieceAndSplitEdges) {
  // The coder works in 64 KiB ISA-L calls, hands 256 KiB pieces to its threads and uses a
  // second thread from 1 MiB on.
  const size_t sizes[] = {1,
                          65535,
                          65536,
                          65537,
                          262144,
                          262144 + 1,
                          (1 << 20) - 1,
                          1 << 20,
                          (1 << 20) + 3 * 262144 + 65536 + 17};
  // A single loss leaves one shard to compare, and a pair leaves none. {4} and {5} keep all data
  // present, so the parity rows are used without inverting a matrix.
  const std::vector<size_t> losses[] = {{2}, {0}, {4}, {5}, {1, 5}, {3, 4}};
  uint32_t seed = 40;
  // The longest size is seven full pieces and a last one of 65553 bytes, itself one full chunk and
  // 17 bytes.
  for (size_t len : sizes) {
    const auto whole = segment(randomData(4, len, seed++), 2);
    for (const auto& lost : losses) {
      SCOPED_TRACE("len " + std::to_string(len) + " " + describe(lost));
      for (bool leased : {false, true}) {
        SCOPED_TRACE(leased ? "leased" : "new bytes");
        // A new pool for each variant, so the idle buffer has this length and its junk has not
        // been overwritten by an earlier rebuild.
        auto pool = junkPool(len);
        auto rebuild = [&](std::vector<Shard>& shards) {
          return leased ? reconstructLeased(shards, 4, 2, *pool) : Reconstruct(shards, 4, 2);
        };
        auto shards = whole;
        for (size_t i : lost) shards[i].reset();
        ASSERT_EQ(errorText(rebuild(shards)), "ok");
        ASSERT_EQ(shards, whole);
        if (lost.size() > 1) continue;  // no shard is left over to check against

        // A flipped byte in any present shard: its first, its last, or the last of a piece.
        const size_t bytes[] = {0, len - 1, std::min(len - 1, size_t{262144 * 3 - 1})};
        for (size_t shard = 0; shard < 6; ++shard) {
          if (shard == lost[0]) continue;
          // Shards 0 and 3 are hit in their first byte, 1 and 4 in their last, 2 and 5 at the end
          // of the third piece, offset 786431, or in the last byte when the shard is shorter.
          const size_t byte = bytes[shard % 3];
          auto bad = whole;
          bad[lost[0]].reset();
          (*bad[shard])[byte] ^= 0x21;
          ASSERT_EQ(errorText(rebuild(bad)), "erasure shards failed verification")
              << "shard " << shard << " byte " << byte;
        }
      }
    }
  }
}

TEST(ReconstructTest, LeasedRebuildGoesOnPastADisagreement) {
  const size_t len = (1 << 20) + 5 * 65536 + 3;
  const auto whole = segment(randomData(4, len, 21), 2);
  // With five full pieces and a short sixth, these offsets lie in the first, the third and the
  // last piece.
  for (size_t byte : {size_t{5}, len / 2, len - 1}) {
    SCOPED_TRACE(byte);
    auto pool = junkPool(len);
    auto shards = whole;
    shards[0].reset();
    (*shards[5])[byte] ^= 0x02;
    std::vector<ShardBuffer> rebuilt;
    auto agree =
        makeCoder(4, 2).reconstructAndVerify(std::span<const Shard>(shards), *pool, rebuilt);
    ASSERT_TRUE(agree) << agree.error().text();
    EXPECT_FALSE(*agree);
    ASSERT_EQ(rebuilt.size(), 6u);
    // Bytes skipped after the disagreement could still hold the pool's 0xA5 junk and would differ
    // here.
    EXPECT_TRUE(std::ranges::equal(rebuilt[0].view(), *whole[0]));
    EXPECT_FALSE(shards[0]);  // the list itself is left as it was
  }
}

TEST(ReconstructTest, Errors) {
  const auto whole = segment(randomData(4, 64, 2), 2);
  struct Case {
    std::string name;
    int k, m;
    std::vector<Shard> shards;
    std::string want;
  };
  // Works on a copy, so the shared segment stays whole for the other cases.
  auto without = [&](std::vector<size_t> lost) {
    auto s = whole;
    for (size_t i : lost) s[i].reset();
    return s;
  };
  // Shard i must not be among the lost ones, since its last byte is removed after they are
  // emptied.
  auto shortened = [&](size_t i, std::vector<size_t> lost) {
    auto s = without(std::move(lost));
    s[i]->pop_back();
    return s;
  };
  // The cases also pin the order of the checks: policy, list length, 256-shard limit, number
  // present, then equal lengths. INT_MAX + 1 is reported as 2147483648 because the sum is made in
  // 64 bits. The 257 entries for 250+7 can all be empty, as the limit is checked before any shard
  // is looked at.
  const Case cases[] = {
      {"no data shards", 0, 2, whole, "invalid erasure policy"},
      {"negative data", -1, 2, whole, "invalid erasure policy"},
      {"negative parity", 4, -1, whole, "invalid erasure policy"},
      {"too short a list", 4, 2, std::vector<Shard>(whole.begin(), whole.end() - 1),
       "expected 6 shards, got 5"},
      {"too long a list", 3, 2, whole, "expected 5 shards, got 6"},
      {"count past int", INT_MAX, 1, whole, "expected 2147483648 shards, got 6"},
      {"more than 256 shards", 250, 7, std::vector<Shard>(257),
       "erasure coder takes at most 256 shards, got 250 data + 7 parity"},
      {"three of four", 4, 2, without({0, 3, 5}), "too few shards to rebuild: 3 present, 4 needed"},
      {"nothing present", 4, 2, without({0, 1, 2, 3, 4, 5}),
       "too few shards to rebuild: 0 present, 4 needed"},
      {"no parity, one lost", 6, 0, without({2}), "too few shards to rebuild: 5 present, 6 needed"},
      {"unequal, one lost", 4, 2, shortened(3, {1}),
       "shard lengths differ: shard 0 has 64 bytes, shard 3 has 63"},
      {"unequal, nothing lost", 4, 2, shortened(5, {}),
       "shard lengths differ: shard 0 has 64 bytes, shard 5 has 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shards = c.shards;
    EXPECT_EQ(errorText(Reconstruct(shards, c.k, c.m)), c.want);
    // A pool of size 0 is enough, because these errors are all found before a buffer is leased.
    ShardBufferPool pool(0);
    EXPECT_EQ(errorText(Reconstruct(std::span<const Shard>(c.shards), c.k, c.m, pool)), c.want);
  }
}

TEST(ReconstructTest, ZeroLengthShards) {
  const auto coder = makeCoder(4, 2);
  std::vector<Bytes> data(4);
  EXPECT_EQ(encodeWith(coder, data), std::vector<Bytes>(2));

  // These entries are present with zero bytes, unlike the ones reset below, which have no buffer.
  std::vector<Shard> shards(6, Bytes{});
  shards[0].reset();
  shards[5].reset();
  ASSERT_EQ(errorText(Reconstruct(shards, 4, 2)), "ok");
  EXPECT_EQ(shards, std::vector<Shard>(6, Bytes{}));
  shards[1].reset();
  // Rebuilding a zero-length shard leases zero bytes, which a pool of size 0 must still grant.
  ShardBufferPool pool(0);
  ASSERT_EQ(errorText(reconstructLeased(shards, 4, 2, pool)), "ok");
  EXPECT_EQ(shards, std::vector<Shard>(6, Bytes{}));

  // An empty buffer is a shard, not a missing one, so lengths must still agree.
  shards[2] = Bytes{1};
  EXPECT_EQ(errorText(Reconstruct(shards, 4, 2)),
            "shard lengths differ: shard 0 has 0 bytes, shard 2 has 1");
}

TEST(CoderTest, CreateRefusesBadShapes) {
  struct Case {
    int k, m;
    std::string want;
  };
  // The two INT_MAX counts must be refused without being added as ints, which would overflow;
  // create compares k with 256 - m instead. 1+255 and 256+0 sit exactly on the limit and pass.
  const Case cases[] = {
      {0, 2, "erasure coder needs at least 1 data shard, got 0"},
      {-3, 2, "erasure coder needs at least 1 data shard, got -3"},
      {4, -1, "erasure coder needs a parity shard count of 0 or more, got -1"},
      {200, 57, "erasure coder takes at most 256 shards, got 200 data + 57 parity"},
      {INT_MAX, INT_MAX,
       "erasure coder takes at most 256 shards, got 2147483647 data + 2147483647 parity"},
      {1, 0, "ok"},
      {1, 255, "ok"},
      {256, 0, "ok"},
  };
  for (const auto& c : cases) {
    auto coder = Coder::create(c.k, c.m);
    EXPECT_EQ(coder ? "ok" : coder.error().text(), c.want) << c.k << "+" << c.m;
  }
}

TEST(CoderTest, VerifyAndReconstructApart) {
  const auto coder = makeCoder(4, 2);
  auto whole = segment(randomData(4, 300, 4), 2);

  auto ok = coder.verify(whole);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(*ok);
  (*whole[5])[299] ^= 0x80;
  // Disagreement is an answer, not an error: the result holds false.
  ok = coder.verify(whole);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(*ok);

  // Reconstruct alone fills without judging the shards it did not need.
  auto shards = whole;
  // Shard 0 is rebuilt from shards 1 to 4, so the altered shard 5 is neither read nor repaired,
  // and the list must equal the altered segment.
  shards[0].reset();
  ASSERT_EQ(errorText(coder.reconstruct(shards)), "ok");
  EXPECT_EQ(shards, whole);

  auto shape = whole;
  shape[3].reset();
  // Unlike a disagreement, a missing shard is an error, since verify has nothing to compare in its
  // place.
  auto missing = coder.verify(shape);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "cannot verify: shard 3 is missing");
  shape.pop_back();
  // Four shards are still present, enough to decode, but a list of the wrong length is refused
  // first because positions decide which row a shard belongs to.
  EXPECT_EQ(errorText(coder.reconstruct(shape)), "erasure coder for 6 shards given 5");
}

TEST(CoderTest, EncodeRefusesMismatchedBuffers) {
  const auto coder = makeCoder(2, 1);
  Bytes a(8), b(8), c(7), p(8), q(7);
  struct Case {
    std::string name;
    std::vector<BytesView> data;
    std::vector<std::span<uint8_t>> parity;
    std::string want;
  };
  // Each case passes the checks before the one it aims at: data count, parity count, data lengths,
  // then parity lengths. Listing p twice does no harm, as the call is refused before anything is
  // written.
  const Case cases[] = {
      {"one data shard", {a}, {p}, "encode takes 2 data shards, got 1"},
      {"two parity buffers", {a, b}, {p, p}, "encode takes 1 parity buffers, got 2"},
      {"unequal data", {a, c}, {p}, "shard lengths differ: shard 0 has 8 bytes, shard 1 has 7"},
      {"short parity", {a, b}, {q}, "parity buffer 0 has 7 bytes, the data shards have 8"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(errorText(coder.encode(k.data, k.parity)), k.want) << k.name;
  }
}

}  // namespace
}  // namespace korvel::erasure
