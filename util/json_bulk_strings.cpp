#include "util/json_bulk_strings.h"

#include <cstddef>
#include <string>
#include <vector>

namespace korvel {

namespace {

using nlohmann::json;

// Shorter strings are cheap enough for the lexer.
constexpr size_t kBulkString = 256;

struct StringToken {
  size_t index;  // among all string tokens (keys included), in the text's order
  size_t begin;  // of its content, in the text
  size_t end;
};

// Branch-free, so that the compiler checks many bytes at a time.
bool allPlain(std::string_view s) {
  unsigned bad = 0;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    bad |= static_cast<unsigned>(u < 0x20) | static_cast<unsigned>(u >= 0x7F);
  }
  return bad == 0;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

json parseJsonWithBulkStrings(std::string_view text) {
  // The string tokens, found as a JSON lexer finds them: outside a string only a quote starts
  // one, and inside one a backslash escapes the next character. Until the first syntax error
  // (where the parse below stops anyway) this is the lexer's view of the text.
  std::vector<StringToken> bulk;
  size_t tokens = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    const size_t begin = i + 1;
    size_t j = text.find('"', begin);
    const bool escaped = text.substr(begin, j - begin).find('\\') != std::string_view::npos;
    const bool isPlain =
        !escaped && j != std::string_view::npos && allPlain(text.substr(begin, j - begin));
    if (escaped) {
      for (j = begin; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\') ++j;
      }
    }
    if (j >= text.size()) break;  // unterminated: the parse reports it
    // A key stays in: the parser stores it before the callback could give it back.
    size_t after = j + 1;
    while (after < text.size() && isJsonSpace(text[after])) ++after;
    const bool isKey = after < text.size() && text[after] == ':';
    if (isPlain && !isKey && j - begin >= kBulkString) bulk.push_back({tokens, begin, j});
    ++tokens;
    i = j;
  }
  if (bulk.empty()) return json::parse(text);

  // The text with those contents left out: its syntax is valid exactly when the text's is,
  // since an empty string and a plain one are both valid wherever they stand.
  size_t leftOut = 0;
  for (const auto& t : bulk) leftOut += t.end - t.begin;
  std::string skeleton;
  skeleton.reserve(text.size() - leftOut);
  size_t from = 0;
  for (const auto& t : bulk) {
    skeleton.append(text.substr(from, t.begin - from));
    from = t.end;
  }
  skeleton.append(text.substr(from));

  // Keys and string values come to the callback in the text's order; each left-out one gets
  // its content back.
  size_t seen = 0;
  size_t next = 0;
  const json::parser_callback_t restore = [&](int, json::parse_event_t event, json& parsed) {
    const bool isString = event == json::parse_event_t::key ||
                          (event == json::parse_event_t::value && parsed.is_string());
    if (!isString) return true;
    if (next < bulk.size() && bulk[next].index == seen) {
      const auto& t = bulk[next++];
      parsed = std::string(text.substr(t.begin, t.end - t.begin));
    }
    ++seen;
    return true;
  };
  return json::parse(skeleton, restore);
}

}  // namespace korvel
