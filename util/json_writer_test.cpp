/*
 * Pins the writer's exact output bytes and its structure checks. A table pairs small build
 * functions with the text they must produce, covering escapes, integers, lists and nesting. The
 * other tests compare the free escaping function with the writer, provoke the logic errors, and
 * reuse a writer after take.
 */
#include "util/json_writer.h"

#include <functional>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Writes s as a lone top-level value; take would throw if the writer did not count that as
// complete.
std::string str(std::string_view s) {
  JsonWriter w;
  w.string(s);
  return w.take();
}

TEST(JsonWriter, Table) {
  using Build = std::function<void(JsonWriter&)>;
  // The "lists" row captures these vectors by reference, so they must outlive the loop that runs
  // the build functions.
  const std::vector<std::string> none;
  const std::optional<std::vector<std::string>> absent;
  const std::optional<std::vector<std::string>> present = std::vector<std::string>{"x", "y"};
  const struct {
    const char* name;
    Build build;
    std::string want;
  } cases[] = {
      {"empty object", [](JsonWriter& w) { w.beginObject().endObject(); }, "{}"},
      {"empty array", [](JsonWriter& w) { w.beginArray().endArray(); }, "[]"},
      {"declared key order",
       [](JsonWriter& w) { w.beginObject().key("b").integer(1).key("a").integer(2).endObject(); },
       R"({"b":1,"a":2})"},
      {"short escapes", [](JsonWriter& w) { w.string("\"\\\n\r\t"); }, R"("\"\\\n\r\t")"},
      {"other controls", [](JsonWriter& w) { w.string(std::string("\0\x01\b\f\x1f", 5)); },
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"delete and slash unescaped", [](JsonWriter& w) { w.string("\x7f/"); }, "\"\x7f/\""},
      {"html characters", [](JsonWriter& w) { w.string("<a href=\"x\">&</a>"); },
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators",
       [](JsonWriter& w) {
         // The literal is split because a hex escape takes as many hex digits as follow: written
         // together, \xa8b would be read as one escape, since b is a hex digit.
         w.string(
             "a\xe2\x80\xa8"
             "b\xe2\x80\xa9");
       },
       R"("a\u2028b\u2029")"},
      {"utf-8 kept",
       [](JsonWriter& w) { w.string("caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0"); },
       "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0\""},
      {"invalid byte", [](JsonWriter& w) { w.string("a\xffz"); }, R"("a\ufffdz")"},
      {"truncated sequence", [](JsonWriter& w) { w.string("a\xe2\x82"); }, R"("a\ufffd\ufffd")"},
      {"surrogate bytes", [](JsonWriter& w) { w.string("\xed\xa0\x80"); },
       R"("\ufffd\ufffd\ufffd")"},
      {"escaped key", [](JsonWriter& w) { w.beginObject().key("<k>").null().endObject(); },
       R"({"\u003ck\u003e":null})"},
      {"integers exact",
       [](JsonWriter& w) {
         // The limits lie beyond 2^53, where a detour through double would lose digits. integer
         // picks its path by signedness: the uint32_t goes through uint64, the int and the int16_t
         // through int64.
         w.beginArray()
             .int64(std::numeric_limits<int64_t>::min())
             .int64(std::numeric_limits<int64_t>::max())
             .uint64(std::numeric_limits<uint64_t>::max())
             .integer(0)
             .integer(static_cast<uint32_t>(4294967295u))
             .integer(static_cast<int16_t>(-7))
             .endArray();
       },
       "[-9223372036854775808,9223372036854775807,18446744073709551615,0,4294967295,-7]"},
      {"booleans and null",
       [](JsonWriter& w) { w.beginArray().boolean(true).boolean(false).null().endArray(); },
       "[true,false,null]"},
      {"lists",
       [&](JsonWriter& w) {
         // Covers the list overloads side by side: an empty optional and a null pointer give null,
         // while an empty vector gives []. The cast is needed because a bare nullptr has no
         // element type to deduce.
         w.beginObject()
             .key("absent")
             .stringList(absent)
             .key("empty")
             .stringList(none)
             .key("present")
             .stringList(present)
             .key("null ptr")
             .list(static_cast<const std::vector<int>*>(nullptr),
                   [](JsonWriter& j, int v) { j.integer(v); })
             .key("ints")
             .list(std::vector<int>{3, 1}, [](JsonWriter& j, int v) { j.integer(v); })
             .endObject();
       },
       R"({"absent":null,"empty":[],"present":["x","y"],"null ptr":null,"ints":[3,1]})"},
      {"nested",
       [](JsonWriter& w) {
         // Exercises the comma flag across closed containers. After {"b":[]} ends, the next [] in
         // the same array must get a comma although the inner array was empty, and "c" must get
         // one after the outer array closes.
         w.beginObject()
             .key("a")
             .beginArray()
             .integer(1)
             .beginObject()
             .key("b")
             .beginArray()
             .endArray()
             .endObject()
             .beginArray()
             .endArray()
             .endArray()
             .key("c")
             .beginObject()
             .endObject()
             .key("d")
             .string("")
             .endObject();
       },
       R"({"a":[1,{"b":[]},[]],"c":{},"d":""})"},
      {"raw value",
       [](JsonWriter& w) {
         // A raw value uses up its key like other values, so the comma before "s" appears even
         // though the writer never looked inside the inserted object.
         w.beginObject().key("r").raw(R"({"x":[1,2]})").key("s").raw("7").endObject();
       },
       R"({"r":{"x":[1,2]},"s":7})"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    c.build(w);
    // Each row gets a fresh writer and must leave it complete, so a build function that forgot an
    // end call fails here as well as on the text. str only reads, so the writer's state is not
    // disturbed.
    EXPECT_TRUE(w.complete()) << c.name;
    EXPECT_EQ(w.str(), c.want) << c.name;
  }
}

// Both routes must give the same bytes, so text escaped outside a writer matches what a writer
// would have stored.
TEST(JsonWriter, StringHelperMatchesWriter) {
  std::string out;
  appendJsonString(out, "a<b");
  EXPECT_EQ(out, R"("a\u003cb")");
  EXPECT_EQ(str("a<b"), out);
}

// Each expression breaks one rule on a new temporary writer, so no state carries over from one
// line to the next.
TEST(JsonWriter, MisuseThrows) {
  EXPECT_THROW(JsonWriter().beginObject().integer(1), std::logic_error);  // no key
  EXPECT_THROW(JsonWriter().beginArray().key("k"), std::logic_error);     // key in array
  EXPECT_THROW(JsonWriter().beginObject().key("a").key("b"), std::logic_error);
  EXPECT_THROW(JsonWriter().beginObject().endArray(), std::logic_error);
  // The brackets would balance here; it is the key still waiting for its value that makes the end
  // call throw.
  EXPECT_THROW(JsonWriter().beginObject().key("a").endObject(), std::logic_error);
  EXPECT_THROW(JsonWriter().endObject(), std::logic_error);
  EXPECT_THROW(JsonWriter().integer(1).integer(2), std::logic_error);  // two top-level values
  // The top-level value has begun but its object is still on the stack, so complete() is false and
  // take refuses to hand over the text.
  JsonWriter open;
  open.beginObject();
  EXPECT_FALSE(open.complete());
  EXPECT_THROW(open.take(), std::logic_error);
}

// The second value would throw as a second top-level value if take left done_ set, and its text
// would follow the old text if out_ were not cleared.
TEST(JsonWriter, TakeResetsForReuse) {
  JsonWriter w;
  w.beginObject().key("a").integer(1).endObject();
  EXPECT_EQ(w.take(), R"({"a":1})");
  w.beginArray().endArray();
  EXPECT_EQ(w.take(), "[]");
}

}  // namespace
}  // namespace korvel
