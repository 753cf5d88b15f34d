/*
 * Works on JSON as text, so a value can be cut out or compacted without being decoded and written
 * again, which could change its number forms or key order. rawMember walks the top-level members
 * with the skip helpers, which take an index and return the one after what they passed, and it
 * returns a view into the caller's text. compactJson has the library check the whole value, then
 * copies it in one pass.
 */
#include "p2pnet/raw_json.h"

#include <nlohmann/json.hpp>

namespace korvel::p2pnet {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// s[i] is the opening quote; returns the index after the closing one.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so the quote in \" does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value starting at s[i] (valid JSON assumed).
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter, which is enough for valid JSON: in {"a":[1]} depth
    // goes 1, 2, 1, 0.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are passed whole, so a bracket inside one does not count.
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> rawMember(std::string_view doc, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skipSpace(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return found;
  i = skipSpace(doc, i + 1);
  while (i < doc.size() && doc[i] == '"') {
    const size_t keyEnd = skipString(doc, i);
    // Keys may be written with escapes; compare what they say.
    std::string name;
    try {
      name = nlohmann::json::parse(doc.substr(i, keyEnd - i)).get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    i = skipSpace(doc, keyEnd);
    if (i >= doc.size() || doc[i] != ':') return std::nullopt;
    const size_t start = skipSpace(doc, i + 1);
    const size_t end = skipValue(doc, start);
    // No early return, so in {"a":1,"a":2} the second value replaces the first.
    if (name == key) found = doc.substr(start, end - start);
    i = skipSpace(doc, end);
    if (i < doc.size() && doc[i] == ',') i = skipSpace(doc, i + 1);
  }
  return found;
}

Result<std::string> compactJson(std::string_view raw) {
  if (!nlohmann::json::accept(raw)) return fail("upload document is not valid JSON");
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (isSpace(c)) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      // Copies the escape as a pair; otherwise \" would switch inString off too early.
      if (i + 1 < raw.size()) out += raw[++i];
      continue;
    }
    if (c == '"') inString = false;
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      // The three UTF-8 bytes become one escape; the loop's own ++i passes the first of them.
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace korvel::p2pnet
