#include "x/storage/keeper/core/text_fold.h"

#include <gtest/gtest.h>

namespace korvel::storage {
namespace {

TEST(TextFold, EqualFoldUsesSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"korvel1ABCxyz", "korvel1abcXYZ", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"k", "\u212a", true},       // Kelvin sign folds to k
      {"s", "\u017f", true},       // long s folds to s
      {"\u00df", "\u1e9e", true},  // capital sharp s: simple fold is ß
      {"ss", "\u00df", false},     // full folding is not used
      {"\u0130", "i", false},      // dotted capital I has no simple fold
      {"\u03a3", "\u03c2", true},  // sigma and final sigma share a fold
      {"\u0410\u0411", "\u0430\u0431", true},
      {"\xff", "\xff", true},  // ill-formed bytes match themselves
      {"\xff", "\xfe", false},
      {"a\xff", "A\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(TextFold, LowerTextMapsRuneByRune) {
  EXPECT_EQ(lowerText("ABCDEF0123abcdef"), "abcdef0123abcdef");
  EXPECT_EQ(lowerText("\u0130"), "i");  // simple lowercase mapping of İ
  EXPECT_EQ(lowerText("\u1e9e"), "\u00df");
  EXPECT_EQ(lowerText("\u0391\u03a9"), "\u03b1\u03c9");
  EXPECT_EQ(lowerText("A\xffZ"), "a\xffz");
}

}  // namespace
}  // namespace korvel::storage
