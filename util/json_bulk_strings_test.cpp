#include "util/json_bulk_strings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace korvel {
namespace {

using nlohmann::json;

// What json::parse makes of a text: the document's dump, or none when it refuses it.
std::optional<std::string> plainParse(const std::string& text) {
  try {
    return json::parse(text).dump();
  } catch (const json::parse_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> bulkParse(const std::string& text) {
  try {
    return parseJsonWithBulkStrings(text).dump();
  } catch (const json::parse_error&) {
    return std::nullopt;
  }
}

TEST(JsonBulkStrings, SameDocumentOrRefusalAsTheLexer) {
  const std::string b64(3000, 'Q');
  const std::string words(400, 'a');
  const std::vector<std::string> cases = {
      // An answer's shape: the long value in an object in an object.
      R"({"jsonrpc":"2.0","id":1,"result":{"response":{"code":0,"log":"","value":")" + b64 +
          R"(","height":"1"}}})",
      "\"" + b64 + "\"",                                                      // the whole text
      "[\"" + b64 + "\",\"x\",\"" + words + "\",{\"k\":\"" + words + "\"}]",  // in arrays
      "{\"" + words + "\" :\"" + words + "\",\"" + words + "\"\n:1}",         // long keys stay in
      "{\"a\":\"" + words + "\",\"a\":\"" + b64 + "\"}",                      // a repeated key
      "{\"a\":\"x\\\"" + words + "\"}",             // an escape before: one token
      "{\"a\":\"\\\\\",\"b\":\"" + words + "\"}",   // an escaped backslash ends a token
      "{\"a\":\"" + words + "\\n" + words + "\"}",  // an escape inside: left to the lexer
      "{\"a\":\"" + words + "\xc3\xa9" + "\"}",     // UTF-8: left to the lexer
      "{\"a\":\"" + words + "\xc3" + "\"}",         // broken UTF-8: refused
      "{\"a\":\"" + words + "\t\"}",                // a raw control character: refused
      "{\"a\":\"" + words + "\"",                   // the object unclosed
      "{\"a\":\"" + words,                          // the string unterminated
      "{\"a\" \"" + words + "\"}",                  // no colon
      "{\"a\":\"" + words + "\"} x",                // garbage after
      "\"" + words + "\" \"" + words + "\"",        // two values
      "[1,2,]",
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(bulkParse(text), plainParse(text));
  }
}

// Random documents with long and short strings, and each of them broken at random places:
// whatever the lexer accepts or refuses, so does the bulk parse.
TEST(JsonBulkStrings, RandomDocumentsAndTheirBreakages) {
  std::mt19937 rng(52);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Bytes to break texts with, and what strings may hold besides the plain letter.
  const std::string alphabet = "Aa0+/= x\\\"\n\xc3\xa9:,{}[]";
  const std::vector<std::string> rare = {"\\", "\"", "\n", "\t", "\xc3\xa9", ":", "{", " "};
  const auto randomString = [&] {
    std::string s;
    for (int n = pick(2) == 0 ? 300 + pick(300) : pick(8); n > 0; --n) {
      s += pick(200) == 0 ? rare[static_cast<size_t>(pick(static_cast<int>(rare.size())))] : "B";
    }
    return s;
  };
  std::function<json(int)> randomValue = [&](int depth) -> json {
    switch (depth > 2 ? pick(3) : pick(5)) {
      case 0:
        return randomString();
      case 1:
        return pick(1000);
      case 2:
        return nullptr;
      case 3: {
        json a = json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(randomValue(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        for (int i = pick(4); i > 0; --i) o[randomString()] = randomValue(depth + 1);
        return o;
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    const std::string text = randomValue(0).dump(pick(2) == 0 ? -1 : 1);
    ASSERT_TRUE(plainParse(text).has_value()) << text;
    ASSERT_EQ(bulkParse(text), plainParse(text)) << text;
    for (int breakage = 0; breakage < 4; ++breakage) {
      std::string broken = text;
      broken[static_cast<size_t>(pick(static_cast<int>(broken.size())))] =
          alphabet[pick(static_cast<int>(alphabet.size()))];
      ASSERT_EQ(bulkParse(broken), plainParse(broken)) << broken;
    }
  }
}

}  // namespace
}  // namespace korvel
