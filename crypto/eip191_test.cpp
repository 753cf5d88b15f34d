#include "crypto/eip191.h"

#include <gtest/gtest.h>

#include "crypto/keccak.h"
#include "util/hex.h"

namespace korvel {
namespace {

TEST(PersonalMessageHash, KnownDigests) {
  EXPECT_EQ(hexEncode(personalMessageHash(asBytes("hello world"))),
            "d9eba16ed0ecae432b71fe008c98cc872bb4cc214d3220a36f365326cf807d68");
  EXPECT_EQ(hexEncode(personalMessageHash({})),
            "5f35dce98ba4fba25530a026ed80b2cecdaa31091ba4958b99b52ea1d068adad");
}

TEST(PersonalMessageHash, LengthIsDecimalText) {
  // A 32-byte message (a payload hash) is prefixed "32", not a byte 0x20.
  Hash256 inner = keccak256(asBytes("payload"));
  Bytes framed = toBytes(
      "\x19"
      "Ethereum Signed Message:\n32");
  append(framed, inner);
  EXPECT_EQ(personalMessageHash(inner), keccak256(framed));
}

}  // namespace
}  // namespace korvel
