/*
 * Checks quoting against a table of inputs and exact results, then probes the printable-rune
 * lookup that quoting depends on. The rows run from plain text and short escapes through invisible
 * Unicode characters to malformed UTF-8.
 */
#include "util/quote.h"

#include <gtest/gtest.h>

#include "util/unicode_printable.h"

namespace korvel {
namespace {

struct QuoteCase {
  const char* name;
  // A std::string rather than a C string, so that the row holding a NUL byte keeps it.
  std::string in;
  std::string want;
};

// In the malformed rows every bad byte is escaped by itself, and decoding resumes at the next
// byte: C3 followed by ( gives \xc3 and then a plain parenthesis. A real U+FFFD in the input is
// valid text and stays, unlike a byte that fails to decode.
TEST(Quote, Table) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc xyz", R"("abc xyz")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote kept", "it's", R"("it's")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul", std::string("\0", 1), R"("\x00")"},
      {"unit separator", "\x1f", R"("\x1f")"},
      {"escape char", "\x1b[0m", R"("\x1b[0m")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"latin letter", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"no-break space", "a\xc2\xa0z", R"("a\u00a0z")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"cjk kept", "\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {"combining mark kept", "e\xcc\x81", "\"e\xcc\x81\""},
      {"replacement char kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"tag character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"lone continuation", "\x80", R"("\x80")"},
      {"truncated at end", "a\xe2\x82", R"("a\xe2\x82")"},
      {"truncated then ascii", "\xc3(", R"("\xc3(")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"mixed", "file \"a\tb\"\n\xff", R"("file \"a\tb\"\n\xff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.name;
  }
}

// The text already in out must survive, and the quotes enclose just the appended part.
TEST(Quote, AppendKeepsPrefix) {
  std::string out = "name ";
  appendQuoted(out, "x\ny");
  EXPECT_EQ(out, R"(name "x\ny")");
}

TEST(UnicodePrintable, RangeEdges) {
  // Edges of table ranges: the lookup must not be off by one on either side.
  EXPECT_TRUE(isPrintableRune(' '));
  // The tilde, 0x7E, is the last printable ASCII character; the delete character right after it is
  // not printable.
  EXPECT_TRUE(isPrintableRune('~'));
  EXPECT_FALSE(isPrintableRune(0x7F));
  EXPECT_FALSE(isPrintableRune(0xA0));
  EXPECT_TRUE(isPrintableRune(0xA1));
  EXPECT_TRUE(isPrintableRune(0xAC));
  // The soft hyphen is a gap one code point wide between printable neighbours, so an error of one
  // on either side shows up here.
  EXPECT_FALSE(isPrintableRune(0xAD));
  EXPECT_TRUE(isPrintableRune(0xAE));
  EXPECT_TRUE(isPrintableRune(0x377));
  // An unassigned gap of two code points, checked at both of its ends and at the printable runes
  // around it.
  EXPECT_FALSE(isPrintableRune(0x378));
  EXPECT_FALSE(isPrintableRune(0x379));
  EXPECT_TRUE(isPrintableRune(0x37A));
  // Surrogates are not characters by themselves, so they must not count as printable.
  EXPECT_FALSE(isPrintableRune(0xD800));
  EXPECT_TRUE(isPrintableRune(0x1F600));
  EXPECT_FALSE(isPrintableRune(0x10FFFF));
  // One past the last Unicode code point: the lookup must also answer false for values outside the
  // Unicode range.
  EXPECT_FALSE(isPrintableRune(0x110000));
}

}  // namespace
}  // namespace korvel
