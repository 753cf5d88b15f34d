/*
 * Checks the one-shot and streaming hashes against known digests, compared as hex text. One table
 * serves all the tests, and the later ones pick entries by index, 0 for the empty input and 1 for
 * "abc", so its order matters.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel {
namespace {

struct Vector {
  std::string input;
  const char* digest;
};

// FIPS 180-2 examples.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, OneShotMatchesStandardVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(hexEncode(sha256(asBytes(v.input))), v.digest) << v.input.size() << " bytes";
  }
}

TEST(Sha256, StreamingInUnevenPiecesMatchesOneShot) {
  for (const auto& v : kVectors) {
    Sha256Hasher h;
    BytesView rest = asBytes(v.input);
    // Pieces of 1, 4, 13, 40 and 121 bytes and so on end at varying places within a block. The
    // empty input skips the loop and tests final() with no update.
    for (size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      size_t n = std::min(piece, rest.size());
      h.update(rest.first(n));
      rest = rest.subspan(n);
    }
    EXPECT_EQ(hexEncode(h.final()), v.digest);
  }
}

TEST(Sha256, FinalStartsOver) {
  Sha256Hasher h;
  h.update(asBytes("abc"));
  (void)h.final();
  h.update(asBytes("abc"));
  EXPECT_EQ(hexEncode(h.final()), kVectors[1].digest);
  // Nothing was fed since the last final(), so this must be the empty digest.
  EXPECT_EQ(hexEncode(h.final()), kVectors[0].digest);
}

TEST(Sha256, MovedHashersKeepTheirState) {
  Sha256Hasher a;
  a.update(asBytes("ab"));
  Sha256Hasher b = std::move(a);
  b.update(asBytes("c"));
  EXPECT_EQ(hexEncode(b.final()), kVectors[1].digest);
  // Assignment must make a moved-from hasher usable again.
  a = Sha256Hasher();
  EXPECT_EQ(hexEncode(a.final()), kVectors[0].digest);
}

}  // namespace
}  // namespace korvel
