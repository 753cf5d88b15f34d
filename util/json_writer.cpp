/*
 * Builds compact JSON by appending to one string while a small state machine checks the order of
 * calls. Each value method first goes through beforeValue, which writes the comma or uses up the
 * pending key, and then appends its text; key and close make the matching checks for member names
 * and container ends. The stack of open containers, first_ and keyed_ together decide what may
 * come next, and a call that does not fit throws before it adds text. take hands over the finished
 * text and returns the writer to its starting state.
 */
#include "util/json_writer.h"

#include <charconv>
#include <stdexcept>

#include "util/utf8.h"

namespace korvel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes from 0x80 up are listed only so that the copy loop stops to decode them; a valid rune
// other than U+2028 and U+2029 is still copied unchanged.
bool needsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

template <class T>
void appendNumber(std::string& out, T v) {
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room. It writes no terminating null, hence the append up to
  // res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needsEscape(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s, start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s.substr(i));
    if (!d.valid) {
      out.append(s, start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line separators break JavaScript string literals.
      out.append(s, start, i - start);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + d.width;
    }
    // start stays behind for an ordinary rune, which keeps it in the current run; after a
    // separator it already equals the new i.
    i += d.width;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

void JsonWriter::beforeValue() {
  if (stack_.empty()) {
    if (done_) throw std::logic_error("json writer: second top-level value");
    // Set when the top-level value begins, not when it ends, which is why complete() also requires
    // an empty stack.
    done_ = true;
    return;
  }
  // No comma is written for an object member here, because key has already placed it before the
  // name.
  if (stack_.back() == Frame::Object) {
    if (!keyed_) throw std::logic_error("json writer: object member without a key");
    keyed_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (stack_.empty() || stack_.back() != Frame::Object || keyed_) {
    throw std::logic_error("json writer: key outside an object or twice in a row");
  }
  if (!first_) out_.push_back(',');
  first_ = false;
  appendJsonString(out_, name);
  out_.push_back(':');
  keyed_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back(Frame::Object);
  // One flag serves all depths: the parent's value need not be saved, since close sets it to false
  // for a parent that now holds at least this container.
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(Frame::Array);
  first_ = true;
  return *this;
}

void JsonWriter::close(Frame frame) {
  if (stack_.empty() || stack_.back() != frame || keyed_) {
    throw std::logic_error("json writer: unbalanced end");
  }
  stack_.pop_back();
  out_.push_back(frame == Frame::Object ? '}' : ']');
  first_ = false;  // the closed container was a value of its parent
}

JsonWriter& JsonWriter::endObject() {
  close(Frame::Object);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  close(Frame::Array);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::int64(int64_t v) {
  beforeValue();
  appendNumber(out_, v);
  return *this;
}

JsonWriter& JsonWriter::uint64(uint64_t v) {
  beforeValue();
  appendNumber(out_, v);
  return *this;
}

// The text is not parsed, so the caller must pass exactly one well-formed value; the state machine
// counts it as one.
JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::stringList(const std::vector<std::string>& items) {
  return list(items, [](JsonWriter& w, const std::string& s) { w.string(s); });
}

JsonWriter& JsonWriter::stringList(const std::optional<std::vector<std::string>>& items) {
  return list(items, [](JsonWriter& w, const std::string& s) { w.string(s); });
}

std::string JsonWriter::take() {
  if (!complete()) throw std::logic_error("json writer: incomplete value");
  // A moved-from string has an unspecified value, so out_ is cleared explicitly before reuse.
  std::string out = std::move(out_);
  out_.clear();
  stack_.clear();
  first_ = true;
  keyed_ = false;
  done_ = false;
  return out;
}

}  // namespace korvel
