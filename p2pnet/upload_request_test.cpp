/*
 * Fixes the JSON form of the upload header in both directions: the exact encoded text, the
 * untouched meta after decoding, and the inputs that have to fail. A last test does the same for
 * decoding a shard request.
 */
#include "p2pnet/upload_request.h"

#include <gtest/gtest.h>

#include "p2pnet/raw_json.h"
#include "p2pnet/shard_request.h"

namespace korvel::p2pnet {
namespace {

TEST(UploadRequestTest, EncodeLeavesOutZeroOffsetAndFalseFinal) {
  struct Case {
    UploadRequest req;
    std::string json;
  };
  // The space in {"a": 1} is gone from the expected text, which shows that meta is compacted and
  // not just copied.
  const std::vector<Case> cases = {
      {{R"({"a": 1})", 5, 0, false}, R"({"meta":{"a":1},"size":5})"},
      {{R"({"a": 1})", 5, 0, true}, R"({"meta":{"a":1},"size":5,"final":true})"},
      {{R"({"a": 1})", 5, 9, false}, R"({"meta":{"a":1},"size":5,"offset":9})"},
      // Strings keep their escapes; <, >, &, U+2028 are escaped the common encoder's way.
      {{" [ \"x y\\\"\" , \"<&>\u2028\" ] ", 1, 0, false},
       R"({"meta":["x y\"","\u003c\u0026\u003e\u2028"],"size":1})"},
  };
  for (const auto& c : cases) {
    auto got = encodeUploadRequest(c.req);
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(*got, c.json);
  }
  // An unfinished meta fails the whole encoding, so no broken header can be sent.
  EXPECT_FALSE(encodeUploadRequest({"{", 1, 0, false}).has_value());
}

TEST(UploadRequestTest, DecodeKeepsMetaAsWritten) {
  // The "}" inside a string must not end the raw value early. The offset of -2 passes because the
  // decoder does not judge signs.
  auto r = decodeUploadRequest(
      toBytes(R"({"meta" : {"k": [1, {"x":"}"}]} ,"size":3,"offset":-2,"final":true,"extra":0})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Meta, R"({"k": [1, {"x":"}"}]})");
  EXPECT_EQ(r->Size, 3);
  EXPECT_EQ(r->Offset, -2);
  EXPECT_TRUE(r->Final);

  // The last of repeated members counts; null is kept as its text.
  auto last = decodeUploadRequest(toBytes(R"({"meta":1,"m\u0065ta":null,"size":null})"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Meta, "null");
  EXPECT_EQ(last->Size, 0);

  for (std::string_view bad : {R"({"meta":1,"size":1.5})", R"({"meta":1,"final":"yes"})",
                               R"({"meta":1,"size":9223372036854775808})", "[]", "{", ""}) {
    EXPECT_FALSE(decodeUploadRequest(toBytes(bad)).has_value()) << bad;
  }
  // A missing meta leaves Meta empty, while an explicit null gives "null"; the server refuses the
  // empty one as an invalid envelope.
  auto none = decodeUploadRequest(toBytes(R"({"size":1})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Meta.empty());
}

TEST(ShardRequestTest, Decode) {
  // A null member reads as an empty string, and an unknown member is ignored whatever its type.
  auto r = decodeShardRequest(toBytes(R"({"hash":"0xAB","cid":null,"intent":"d","other":[1]})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Hash, "0xAB");
  EXPECT_EQ(r->Cid, "");
  EXPECT_EQ(r->Intent, "d");
  for (std::string_view bad : {R"({"hash":1})", R"({"cid":{}})", "[]", "x"}) {
    EXPECT_FALSE(decodeShardRequest(toBytes(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace korvel::p2pnet
