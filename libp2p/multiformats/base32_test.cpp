#include "libp2p/multiformats/base32.h"

#include <gtest/gtest.h>

namespace korvel::libp2p {
namespace {

TEST(Base32, MatchesRfc4648VectorsWithoutPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base32Encode(asBytes(plain)), encoded);
    EXPECT_EQ(toString(base32Decode(encoded).value()), plain);
  }
  EXPECT_EQ(toString(base32Decode("MZXW6YTBOI").value()), "foobar");
}

TEST(Base32, RefusesWhatNoEncoderWrites) {
  const char* bad[] = {
      "m",         // one character is no whole byte
      "mzx",       // a length no input gives
      "mz",        // non-zero bits after the last byte
      "mzxw6===",  // padding
      "mzxw1",     // '1' is not in the alphabet
      "mzXw6",     // mixed case
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base32Decode(text));
  }
}

TEST(Base32, RoundTripsEveryByteValue) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  for (size_t n = 0; n < 12; ++n) {
    BytesView part = BytesView(all).subspan(n * 20, 11 + n);
    EXPECT_TRUE(equal(base32Decode(base32Encode(part)).value(), part));
  }
}

}  // namespace
}  // namespace korvel::libp2p
