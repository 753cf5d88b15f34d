#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/intake/upload_intake.h"

namespace korvel::miner {
namespace {

// Long enough that the decoder cuts it out before parsing.
std::string longText(char fill = 'Q') { return std::string(70'000, fill); }

// The same document with an escape in front, which keeps the decoder on the plain road.
std::string plainRoad(const std::string& doc) {
  const size_t brace = doc.find('{');
  return doc.substr(0, brace + 1) + R"("zz_escape":"\/",)" + doc.substr(brace + 1);
}

void expectSameAsPlainRoad(const std::string& doc) {
  const auto fast = decodeUploadRequest(doc);
  const auto plain = decodeUploadRequest(plainRoad(doc));
  ASSERT_TRUE(fast.has_value()) << fast.error().text();
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(fast->intentId, plain->intentId);
  EXPECT_EQ(fast->user, plain->user);
  EXPECT_EQ(fast->shardHash, plain->shardHash);
  EXPECT_EQ(fast->shardSize, plain->shardSize);
  EXPECT_EQ(fast->segmentId, plain->segmentId);
  EXPECT_EQ(fast->dataBase64, plain->dataBase64);
  ASSERT_EQ(fast->auth.has_value(), plain->auth.has_value());
  if (fast->auth) {
    EXPECT_EQ(fast->auth->Signature, plain->auth->Signature);
    EXPECT_EQ(fast->auth->Nonce, plain->auth->Nonce);
  }
  // The in-place form reads the same document and shows the same shard text, from the body.
  std::string body = doc;
  const auto inPlace = decodeUploadRequestInPlace(body);
  ASSERT_TRUE(inPlace.has_value()) << inPlace.error().text();
  EXPECT_EQ(inPlace->request.intentId, plain->intentId);
  EXPECT_EQ(inPlace->request.user, plain->user);
  EXPECT_EQ(inPlace->request.shardHash, plain->shardHash);
  EXPECT_EQ(inPlace->request.shardSize, plain->shardSize);
  EXPECT_TRUE(inPlace->request.dataBase64.empty());
  EXPECT_EQ(inPlace->request.auth.has_value(), plain->auth.has_value());
  EXPECT_EQ(std::string_view(inPlace->dataBase64.data(), inPlace->dataBase64.size()),
            plain->dataBase64);
  EXPECT_GE(inPlace->dataBase64.data(), body.data());
  EXPECT_LE(inPlace->dataBase64.data() + inPlace->dataBase64.size(), body.data() + body.size());
}

TEST(UploadDocumentTest, InPlaceLeavesALongShardTextWhereItLies) {
  const std::string L = longText();
  const std::string head = R"({"intent_id":"i1","data_base64":")";
  std::string body = head + L + R"(","user":"u"})";
  const char* start = body.data();
  const auto d = decodeUploadRequestInPlace(body);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->dataBase64.data(), start + head.size());
  EXPECT_EQ(d->dataBase64.size(), L.size());
  EXPECT_EQ(d->request.user, "u");
  // Absent, null or short: the span still holds exactly the text the plain decoder reads.
  for (std::string doc :
       {std::string(R"({"intent_id":"i1"})"), std::string(R"({"data_base64":null})"),
        std::string(R"({"data_base64":"QUJD"})")}) {
    const std::string want = decodeUploadRequest(doc)->dataBase64;
    const auto r = decodeUploadRequestInPlace(doc);
    ASSERT_TRUE(r.has_value()) << doc;
    EXPECT_EQ(std::string_view(r->dataBase64.data(), r->dataBase64.size()), want) << doc;
  }
}

// What the parser says of the whole text; empty when it parses.
std::string parserText(const std::string& doc) {
  try {
    const auto parsed = nlohmann::json::parse(doc);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return "";
}

TEST(UploadDocumentTest, LongValuesDecodeAsThePlainParserReadsThem) {
  const std::string L = longText();
  const std::string M = longText('w');
  std::string deep;
  for (int i = 0; i < 5'000; ++i) deep += '[';
  deep += '"' + L + '"';
  for (int i = 0; i < 5'000; ++i) deep += ']';
  const std::vector<std::string> docs = {
      R"({"intent_id":"i1","shard_size":7,"data_base64":")" + L + R"("})",
      // An exact key beats one that differs in case, in either order.
      R"({"DATA_BASE64":")" + L + R"(","data_base64":"QUJD"})",
      R"({"data_base64":"QUJD","Data_Base64":")" + L + R"("})",
      // Repeated keys.
      R"({"data_base64":")" + L + R"(","data_base64":")" + M + R"("})",
      R"({"data_base64":")" + M + R"(","data_base64":"QUJD"})",
      // Long texts inside the envelope, as a key, in arrays, and deeply nested.
      R"({"auth":{"signature":")" + L + R"(","nonce":5,"expiry":9},"data_base64":"QUJD"})",
      R"({")" + L + R"(":1,"data_base64":")" + M + R"("})",
      R"({"extra":[")" + L + R"(",")" + M + R"("],"shard_hash":")" + L + R"("})",
      R"({"extra":)" + deep + R"(,"data_base64":")" + M + R"("})",
      // Blanks around the tokens, and a text that names the stand-in.
      " {\n \"data_base64\" :\t\"" + L + "\" ,\r\n\"user\" : \"u\" } ",
      R"({"data_base64":")" + L + R"(","x":"korvel-spliced-value-0"})",
      // Non-ASCII text is left to the parser.
      R"({"data_base64":")" + L + "\xc3\xa9" + R"("})",
  };
  for (const auto& d : docs) expectSameAsPlainRoad(d);
}

TEST(UploadDocumentTest, BrokenDocumentsWithLongValuesAreRefusedWithTheParsersText) {
  const std::string L = longText();
  const struct {
    std::string doc;
    std::string want;  // empty: the parser's own text
  } cases[] = {
      {R"({"data_base64":")" + L + R"(")", ""},            // no closing brace
      {R"({"data_base64":")" + L, ""},                     // no closing quote
      {R"({"data_base64":")" + L + R"(" "x":1})", ""},     // no comma
      {R"({"data_base64":")" + L + "\x01" + R"("})", ""},  // control character
      {R"({"data_base64":")" + L + "\xff" + R"("})", ""},  // not UTF-8
      {R"({"data_base64":")" + L + R"("}})", ""},          // trailing garbage
      {R"({"data_base64":)" + L + R"(})", ""},             // not a string at all
      {R"(["data_base64",")" + L + R"("])", "upload document is not a JSON object"},
      {R"({"data_base64":")" + L + R"(","shard_size":"7"})", "shard_size: not an integer"},
  };
  for (const auto& c : cases) {
    const auto r = decodeUploadRequest(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc.substr(c.doc.size() - 40);
    const std::string want = c.want.empty() ? parserText(c.doc) : c.want;
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(r.error().text(), want);
    std::string body = c.doc;
    const auto inPlace = decodeUploadRequestInPlace(body);
    ASSERT_FALSE(inPlace.has_value());
    EXPECT_EQ(inPlace.error().text(), want);
  }
}

// A 64 MiB body must not cost gigabytes: what the decoder does not read is dropped as it is
// parsed, and nesting past the uploaders' own limit is refused.
TEST(UploadDocumentTest, UnknownMembersAreDroppedAndDeepNestingIsRefused) {
  std::string wide = R"({"x":[)";
  for (int i = 0; i < 200'000; ++i) wide += i == 0 ? "{}" : ",{}";
  wide += R"(],"user":"u","auth":{"nonce":3,"extra":[1,2,3],"expiry":4},"y":{"z":[[1]]}})";
  const auto d = decodeUploadRequest(wide);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->user, "u");
  ASSERT_TRUE(d->auth.has_value());
  EXPECT_EQ(d->auth->Nonce, 3u);
  EXPECT_EQ(d->auth->Expiry, 4u);

  // Known members of the wrong type are still refused for their type.
  EXPECT_EQ(decodeUploadRequest(R"({"user":[["a"],{"b":1}]})").error().text(),
            "user: not a string");
  EXPECT_EQ(decodeUploadRequest(R"({"auth":[{"nonce":1}]})").error().text(), "auth: not an object");
  EXPECT_FALSE(decodeUploadRequest(R"({"auth":{"signature":{"a":[1]}}})").has_value());

  // Levels as the uploaders count them: the outer object is the first.
  const auto nested = [](int levels) {
    return R"({"x":)" + std::string(levels - 1, '[') + "7" + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(decodeUploadRequest(nested(10'000)).has_value());
  const auto deep = decodeUploadRequest(nested(10'001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "upload document is nested deeper than 10000 levels");
  EXPECT_FALSE(decodeUploadRequest(std::string(64 << 20, '[')).has_value());
}

}  // namespace
}  // namespace korvel::miner
