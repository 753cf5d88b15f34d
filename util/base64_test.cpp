#include "util/base64.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Base64, EncodeVectors) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(asBytes(c.in)), c.want) << c.in;
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(high), "+/+/");
}

TEST(Base64, RoundTripAllLengthsAndBytes) {
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    const std::string text = base64Encode(data);
    auto strict = base64Decode(text);
    auto lenient = base64DecodeSkippingLineBreaks(text);
    ASSERT_TRUE(strict.has_value()) << i << " " << strict.error().text();
    ASSERT_TRUE(lenient.has_value()) << i;
    EXPECT_EQ(*strict, data);
    EXPECT_EQ(*lenient, data);
    std::string buffer = text;
    auto inPlace = base64DecodeInPlace(buffer);
    ASSERT_TRUE(inPlace.has_value()) << i;
    EXPECT_EQ(Bytes(inPlace->begin(), inPlace->end()), data);
    EXPECT_EQ(static_cast<void*>(inPlace->data()), static_cast<void*>(buffer.data()));
    data.push_back(static_cast<uint8_t>(i * 37 + 11));
  }
}

// Each row: the input, then what each decoder gives: decoded text, or the offset of
// "illegal base64 data at input byte N".
struct DecodeCase {
  std::string in;
  std::variant<std::string, size_t> strict;
  std::variant<std::string, size_t> lenient;
};

void check(const Result<Bytes>& got, const std::variant<std::string, size_t>& want,
           const std::string& label) {
  if (const auto* text = std::get_if<std::string>(&want)) {
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error().text();
    EXPECT_EQ(toString(*got), *text) << label;
  } else {
    ASSERT_FALSE(got.has_value()) << label << " decoded";
    EXPECT_EQ(got.error().text(),
              "illegal base64 data at input byte " + std::to_string(std::get<size_t>(want)))
        << label;
  }
}

TEST(Base64, DecodeTable) {
  using S = std::string;
  const DecodeCase cases[] = {
      {"", S(""), S("")},
      {"Zm9vYmFy", S("foobar"), S("foobar")},
      {"Zm9vYg==", S("foob"), S("foob")},
      {"Zm8=", S("fo"), S("fo")},
      {"Zg", size_t{0}, size_t{0}},     // padding missing
      {"Zm9vY", size_t{4}, size_t{4}},  // one character of a quantum
      {"Zg=", size_t{3}, size_t{3}},    // half the padding
      {"Z===", size_t{1}, size_t{1}},
      {"====", size_t{0}, size_t{0}},
      {"Zg===", size_t{4}, size_t{4}},     // padding too long
      {"Zg==Zg==", size_t{4}, size_t{4}},  // data after the padding
      {"Zm9v YmFy", size_t{4}, size_t{4}},
      {"Zm9v\tYmFy", size_t{4}, size_t{4}},
      {"Zm9v-mFy", size_t{4}, size_t{4}},  // URL alphabet
      {"Zg=A", size_t{2}, size_t{2}},
      {"Zm9v\nYmFy", size_t{4}, S("foobar")},
      {"Zm9v\r\nYg==\r\n", size_t{4}, S("foob")},
      {"Zg==\n", size_t{4}, S("f")},
      {"Zg=\n=", size_t{2}, S("f")},
      {"\n", size_t{0}, S("")},
      {"Zh==", size_t{2}, S("f")},   // unused bits set
      {"Zm9=", size_t{3}, S("fo")},  // unused bits set
      // Long runs of whole quanta, then the odd one.
      {"Zm9vYmFyZm9vYmFy\nZm9vYmFy", size_t{16}, S("foobarfoobarfoobar")},
      {"Zm9vYmFyZm9vYmFyZm!v", size_t{18}, size_t{18}},
      {"Zm9vYmFyZm9\nvYmFy", size_t{11}, S("foobarfoobar")},
      {"Zm9vYmFyZm9vYg=", size_t{15}, size_t{15}},
  };
  for (const auto& c : cases) {
    check(base64Decode(c.in), c.strict, "strict " + c.in);
    check(base64DecodeSkippingLineBreaks(c.in), c.lenient, "lenient " + c.in);
    std::string buffer = c.in;
    auto inPlace = base64DecodeInPlace(buffer);
    check(inPlace ? Result<Bytes>(Bytes(inPlace->begin(), inPlace->end()))
                  : Result<Bytes>(std::unexpected(inPlace.error())),
          c.strict, "in place " + c.in);
  }
}

// Long texts are decoded 32 characters at a time where the processor can: every byte value at
// every place of such blocks (and of the scalar tail) must be judged as the alphabet says.
TEST(Base64, EveryByteAtEveryPlaceOfALongText) {
  Bytes data(96 + 3);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
  const std::string text = base64Encode(data);  // 132 characters, no padding
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t pos = 0; pos < text.size(); ++pos) {
    for (int c = 0; c < 256; ++c) {
      if (c == '=') continue;  // padding ends the text: the table above covers it
      std::string in = text;
      in[pos] = static_cast<char>(c);
      const std::string label = "byte " + std::to_string(c) + " at " + std::to_string(pos);
      auto strict = base64Decode(in);
      std::string buffer = in;
      auto inPlace = base64DecodeInPlace(buffer);
      if (alphabet.find(static_cast<char>(c)) != std::string::npos) {
        ASSERT_TRUE(strict.has_value()) << label;
        EXPECT_EQ(base64Encode(*strict), in) << label;
        ASSERT_TRUE(inPlace.has_value()) << label;
        EXPECT_EQ(Bytes(inPlace->begin(), inPlace->end()), *strict) << label;
      } else {
        const std::string want = "illegal base64 data at input byte " + std::to_string(pos);
        ASSERT_FALSE(strict.has_value()) << label;
        EXPECT_EQ(strict.error().text(), want) << label;
        ASSERT_FALSE(inPlace.has_value()) << label;
        EXPECT_EQ(inPlace.error().text(), want) << label;
      }
    }
  }
}

}  // namespace
}  // namespace korvel
