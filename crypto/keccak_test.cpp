/*
 * Checks Keccak-256 against known digests and checks that the streaming hasher agrees with the
 * one-shot function.
 */
#include "crypto/keccak.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel {
namespace {

TEST(Keccak256, EthereumVectorsNotSha3) {
  // SHA3-256("") would be a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a.
  EXPECT_EQ(hexEncode(keccak256({})),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hexEncode(keccak256(asBytes("abc"))),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  EXPECT_EQ(hexEncode(keccak256(asBytes("cow"))),
            "c85ef7d79691fe79573b1a7064c19c1a9819ebdbd1faaab1a8ec92344438aaf4");
}

TEST(Keccak256, StreamingMatchesOneShotAndStartsOver) {
  std::string data(1000, 'x');
  // Varied bytes make a lost or reordered chunk change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Keccak256Hasher h;
  h.update(asBytes(std::string_view(data).substr(0, 135)));  // one short of the rate
  // The rate is 136 bytes, so these two bytes fill the first block and begin the second within one
  // update.
  h.update(asBytes(std::string_view(data).substr(135, 2)));
  h.update(asBytes(std::string_view(data).substr(137)));
  EXPECT_EQ(h.final(), keccak256(asBytes(data)));
  // No reset is called between digests, so leftover state would show here.
  h.update(asBytes("abc"));
  EXPECT_EQ(h.final(), keccak256(asBytes("abc")));
}

}  // namespace
}  // namespace korvel
