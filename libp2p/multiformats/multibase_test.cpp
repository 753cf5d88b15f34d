/*
 * Checks multibase coding against fixed texts in each base, then the refusal of wrong prefixes,
 * wrong case, padding and the other base64 alphabet.
 */
#include "libp2p/multiformats/multibase.h"

#include <gtest/gtest.h>

namespace korvel::libp2p {
namespace {

TEST(Multibase, EncodesAndDecodesEachBase) {
  // Published multibase examples for "yes mani !".
  const std::pair<Multibase, const char*> cases[] = {
      {Multibase::kBase16, "f796573206d616e692021"},
      {Multibase::kBase16Upper, "F796573206D616E692021"},
      {Multibase::kBase32, "bpfsxgidnmfxgsibb"},
      {Multibase::kBase32Upper, "BPFSXGIDNMFXGSIBB"},
      {Multibase::kBase58Btc, "z7paNL19xttacUY"},
      {Multibase::kBase64, "meWVzIG1hbmkgIQ"},
      {Multibase::kBase64Url, "ueWVzIG1hbmkgIQ"},
  };
  for (const auto& [base, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(multibaseEncode(base, asBytes("yes mani !")), text);
    EXPECT_EQ(toString(multibaseDecode(text).value()), "yes mani !");
  }
}

TEST(Multibase, RefusesUnknownPrefixesAndWrongCase) {
  const char* bad[] = {"", "q123", "mZXM=", "Bpfsxgidnmfxgsibb", "fABCD", "F0xab", "z0OIl"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(multibaseDecode(text));
  }
  EXPECT_EQ(multibaseDecode("q1").error().text(), "multibase: unsupported prefix 'q'");
}

TEST(Multibase, Base64AlphabetsStayApart) {
  Bytes data = {0xfb, 0xff, 0xbf};  // "+/+/" in the standard alphabet
  EXPECT_EQ(multibaseEncode(Multibase::kBase64, data), "m+/+/");
  EXPECT_EQ(multibaseEncode(Multibase::kBase64Url, data), "u-_-_");
  EXPECT_TRUE(equal(multibaseDecode("u-_-_").value(), data));
  // "mA" has a single body character, 6 bits. The last row ends in R (17, 010001) where Q (16,
  // 010000) is right: the final two characters carry 12 bits for one byte, and the four spare bits
  // must be zero.
  const char* bad[] = {"u+/+/", "m-_-_", "meWVzIG1hbmkgIQ==", "mA", "meWVzIG1hbmkgIR"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(multibaseDecode(text));
  }
}

}  // namespace
}  // namespace korvel::libp2p
