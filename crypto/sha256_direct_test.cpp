#include "crypto/sha256_direct.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/sha256.h"

namespace korvel {
namespace {

Bytes patterned(size_t n, uint8_t seed) {
  Bytes out(n);
  uint8_t x = seed;
  for (auto& b : out) b = x = static_cast<uint8_t>(x * 29 + 7);
  return out;
}

// Lengths on each side of the block and padding edges, and a tree leaf and node.
const size_t kLengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4095, 4096, 4097};

TEST(Sha256Direct, MatchesTheGeneralDigestAtEveryPaddingEdge) {
  for (size_t n : kLengths) {
    const Bytes a = patterned(n, 1);
    const Bytes b = patterned(n, 2);
    EXPECT_EQ(sha256Direct(a), sha256(a)) << n << " bytes";
    Hash256 outA;
    Hash256 outB;
    sha256PairDirect(a, b, outA, outB);
    EXPECT_EQ(outA, sha256(a)) << n << " bytes, first of a pair";
    EXPECT_EQ(outB, sha256(b)) << n << " bytes, second of a pair";
  }
}

TEST(Sha256Direct, APairOfUnequalLengthsHashesEachOnItsOwn) {
  const Bytes a = patterned(64, 3);
  const Bytes b = patterned(65, 4);
  Hash256 outA;
  Hash256 outB;
  sha256PairDirect(a, b, outA, outB);
  EXPECT_EQ(outA, sha256(a));
  EXPECT_EQ(outB, sha256(b));
}

// A long message fed in uneven pieces, some of them also hashed as messages of their own
// beside it (as tree leaves are beside the whole shard), whether the stream sits on a block
// edge or not.
TEST(Sha256Direct, AStreamFedBesideItsPiecesDigestsTheWholeMessage) {
  const Bytes whole = patterned(3 * 4096 + 700, 5);
  const std::vector<std::vector<size_t>> cuts = {
      {4096, 4096, 4096, 700}, {1, 4095, 4096, 4097, 699}, {63, 64, 65, 4096, 8700}, {12988}};
  for (const auto& pieces : cuts) {
    for (const bool beside : {false, true}) {
      Sha256DirectStream stream;
      size_t off = 0;
      for (const size_t n : pieces) {
        const BytesView piece = BytesView(whole).subspan(off, n);
        if (beside) {
          EXPECT_EQ(sha256WithStream(piece, stream), sha256(piece)) << off << "+" << n;
        } else {
          stream.update(piece);
        }
        off += n;
      }
      ASSERT_EQ(off, whole.size());
      EXPECT_EQ(stream.final(), sha256(whole)) << pieces.front() << (beside ? " beside" : "");
      // final() starts over.
      EXPECT_EQ(stream.final(), sha256(BytesView{}));
    }
  }
}

}  // namespace
}  // namespace korvel
