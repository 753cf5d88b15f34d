/*
 * Checks how upload envelopes are read, written and timed, and how intent ids and shard hashes are
 * parsed. Four tests walk tables of inputs, comparing failures with their exact error text,
 * because callers and users see that wording; in the expiry and header tables an empty text means
 * success. The envelope tests share one made-up signature, compared as hex after decoding, so a
 * lost or swapped byte would show.
 */
#include "uploadauth/envelope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "uploadauth/ids.h"
#include "util/hex.h"

namespace korvel::uploadauth {
namespace envelope_test {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Being constexpr lets sums such as kT + 900 fill a uint64_t inside braces, where a signed value
// unknown at compile time would be a narrowing error.
constexpr int64_t kT = 1'704'067'200;
// Half a second into second kT: the window counts whole seconds.
const TimePoint kNow = TimePoint(seconds(kT)) + std::chrono::milliseconds(500);

// Gives the bytes 01 to 41 in hex, 65 in all. They all differ, so a decoding that mixes up their
// order cannot match. Decoding does not judge the last byte, so it need not be a real recovery
// value.
std::string sigHex() {
  std::string s;
  for (int i = 0; i < 65; ++i) s += fmt::format("{:02x}", i + 1);
  return s;
}

TEST(UploadEnvelope, SignatureTextForms) {
  const std::string hex = sigHex();
  struct Case {
    std::string text;
    bool ok;
  };
  std::string upper = hex;
  // Bytes such as 0a put letters in the text, so upper case really changes it; it must still
  // decode to the same bytes.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // "0X0x" fails because the lower-case prefix is looked for first: once "0X" is gone, "0x"
  // remains and the text is 132 characters long. The "zz" case has the right length and so reaches
  // the digit check.
  const std::vector<Case> cases = {
      {hex, true},
      {"0x" + hex, true},
      {"0X" + upper, true},
      {" \t0x" + hex + " \n", true},
      {"0x0X" + hex, true},  // one of each prefix is removed
      {"0X0x" + hex, false},
      {"0x0x" + hex, false},
      {hex.substr(0, 128), false},  // 64 bytes
      {hex + "42", false},          // 66 bytes
      {hex.substr(0, 129), false},  // odd
      {hex.substr(0, 128) + "zz", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = decodeSignature(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(hexEncode(*r), hex);
    } else {
      EXPECT_EQ(r.error().text(), "upload authorization header is malformed");
      EXPECT_TRUE(isAuthFailure(r.error(), AuthFailure::kMalformed));
    }
  }
}

TEST(UploadEnvelope, ExpiryWindow) {
  struct Case {
    uint64_t expiry;
    const char* want;  // empty: passes
  };
  // kNow rounds down to kT, so kT + 1 passes though it is just half a second away, and kT + 901 is
  // refused though it is 900.5 seconds away. Read as signed, 2^63 and the all-ones value are
  // negative and thus expired, while 2^63 - 1 is the largest positive number and so too far ahead.
  const std::vector<Case> cases = {
      {kT, "upload authorization has expired"},
      {kT - 1, "upload authorization has expired"},
      {0, "upload authorization has expired"},
      {kT + 1, ""},
      {kT + 900, ""},
      {kT + 901, "upload authorization expires too far in the future"},
      {uint64_t{1} << 63, "upload authorization has expired"},
      {~uint64_t{0}, "upload authorization has expired"},
      {(uint64_t{1} << 63) - 1, "upload authorization expires too far in the future"},
  };
  for (const auto& c : cases) {
    auto r = checkExpiryWindow(c.expiry, kNow);
    if (*c.want == '\0') {
      // The text after << is built just when the check fails, so error() is not asked of a
      // success.
      EXPECT_TRUE(r) << c.expiry << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.expiry;
      EXPECT_EQ(r.error().text(), c.want) << c.expiry;
    }
  }
  // The kind is checked besides the text, since callers tell refusals apart by kind.
  EXPECT_TRUE(isAuthFailure(checkExpiryWindow(kT, kNow).error(), AuthFailure::kExpired));
  EXPECT_TRUE(isAuthFailure(checkExpiryWindow(kT + 901, kNow).error(), AuthFailure::kTooFarAhead));
}

TEST(UploadEnvelope, ParseHeaders) {
  const std::string sig = "0x" + sigHex();
  const std::string expiry = std::to_string(kT + 60);
  struct Case {
    const char* name;
    HeaderFields fields;
    const char* want;  // empty: parses
  };
  // The order of checks shows in "bad signature before missing nonce", where the signature is
  // reported although the nonce is absent too. The "oops" nonce does no harm because the search
  // stops at the first match. 18446744073709551616 is 2^64, one more than a nonce can hold.
  const std::vector<Case> cases = {
      {"all three",
       {{"X-Korvel-Upload-Signature", sig},
        {"X-Korvel-Upload-Nonce", "42"},
        {"X-Korvel-Upload-Expiry", expiry}},
       ""},
      {"names in any case, blanks trimmed",
       {{"x-korvel-upload-signature", " " + sig + " "},
        {"X-KORVEL-UPLOAD-NONCE", " 42\t"},
        {"x-Korvel-upload-EXPIRY", expiry}},
       ""},
      {"first of repeated values",
       {{"X-Korvel-Upload-Signature", sig},
        {"X-Korvel-Upload-Nonce", "42"},
        {"X-Korvel-Upload-Nonce", "oops"},
        {"X-Korvel-Upload-Expiry", expiry}},
       ""},
      {"no signature",
       {{"X-Korvel-Upload-Nonce", "42"}, {"X-Korvel-Upload-Expiry", expiry}},
       "upload signature header is missing"},
      {"blank signature",
       {{"X-Korvel-Upload-Signature", "  "},
        {"X-Korvel-Upload-Nonce", "42"},
        {"X-Korvel-Upload-Expiry", expiry}},
       "upload signature header is missing"},
      {"bad signature before missing nonce",
       {{"X-Korvel-Upload-Signature", "0x12"}},
       "upload authorization header is malformed"},
      {"no nonce",
       {{"X-Korvel-Upload-Signature", sig}, {"X-Korvel-Upload-Expiry", expiry}},
       "upload nonce header is missing"},
      {"negative nonce",
       {{"X-Korvel-Upload-Signature", sig},
        {"X-Korvel-Upload-Nonce", "-1"},
        {"X-Korvel-Upload-Expiry", expiry}},
       "upload authorization header is malformed"},
      {"exponent nonce",
       {{"X-Korvel-Upload-Signature", sig},
        {"X-Korvel-Upload-Nonce", "1e3"},
        {"X-Korvel-Upload-Expiry", expiry}},
       "upload authorization header is malformed"},
      {"plus sign",
       {{"X-Korvel-Upload-Signature", sig},
        {"X-Korvel-Upload-Nonce", "+1"},
        {"X-Korvel-Upload-Expiry", expiry}},
       "upload authorization header is malformed"},
      {"nonce past 64 bits",
       {{"X-Korvel-Upload-Signature", sig},
        {"X-Korvel-Upload-Nonce", "18446744073709551616"},
        {"X-Korvel-Upload-Expiry", expiry}},
       "upload authorization header is malformed"},
      {"no expiry",
       {{"X-Korvel-Upload-Signature", sig}, {"X-Korvel-Upload-Nonce", "42"}},
       "upload expiry header is missing"},
      {"expired",
       {{"X-Korvel-Upload-Signature", sig},
        {"X-Korvel-Upload-Nonce", "42"},
        {"X-Korvel-Upload-Expiry", std::to_string(kT)}},
       "upload authorization has expired"},
      {"too far ahead",
       {{"X-Korvel-Upload-Signature", sig},
        {"X-Korvel-Upload-Nonce", "42"},
        {"X-Korvel-Upload-Expiry", std::to_string(kT + 901)}},
       "upload authorization expires too far in the future"},
  };
  for (const auto& c : cases) {
    auto r = ParseHeaders(c.fields, kNow);
    if (*c.want == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // The cases that parse all carry nonce 42 and expiry kT + 60, so one set of expected values
      // serves them.
      EXPECT_EQ(r->Nonce, 42u) << c.name;
      EXPECT_EQ(r->Expiry, static_cast<uint64_t>(kT + 60)) << c.name;
      EXPECT_EQ(hexEncode(r->Signature), sigHex()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

TEST(UploadEnvelope, FromHeadersWritesCanonicalSignature) {
  std::string upper = sigHex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Upper-case digits and prefix are accepted on input but must come out as lower case behind
  // "0x".
  HeaderFields fields = {{"X-Korvel-Upload-Signature", "0X" + upper},
                         {"X-Korvel-Upload-Nonce", "7"},
                         {"X-Korvel-Upload-Expiry", std::to_string(kT + 5)}};
  auto env = EnvelopeFromHeaders(fields, kNow);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->Signature, "0x" + sigHex());
  EXPECT_EQ(env->Nonce, 7u);
  EXPECT_TRUE(env->Validate(kNow));
  // Validate checks the time again; Headers does not.
  auto later = env->Validate(kNow + seconds(5));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "upload authorization has expired");
  EXPECT_TRUE(env->Headers());

  Envelope broken = *env;
  // Two bytes instead of 65. The expiry is still good at kNow, so the refusal can come from the
  // form alone.
  broken.Signature = "0x1234";
  EXPECT_EQ(broken.Validate(kNow).error().text(), "upload authorization header is malformed");
}

TEST(UploadEnvelope, JsonForm) {
  // The largest 64-bit nonce would lose digits if it passed through a double on the way out or
  // back. The expiry lies before kT, yet the envelope reads back, because the JSON form has no
  // time check.
  Envelope env{"0x" + sigHex(), 18446744073709551615ULL, 1700000000};
  JsonWriter w;
  writeEnvelopeJson(w, env);
  const std::string text = w.take();
  // Comparing the whole text pins the member order and the absence of blanks, which a parsed
  // comparison would not notice.
  EXPECT_EQ(text, R"({"signature":"0x)" + sigHex() +
                      R"(","nonce":18446744073709551615,"expiry":1700000000})");
  auto back = envelopeFromJson(nlohmann::json::parse(text));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Signature, env.Signature);
  EXPECT_EQ(back->Nonce, env.Nonce);
  EXPECT_EQ(back->Expiry, env.Expiry);

  // A null nonce and two absent members are accepted and stay at their defaults.
  EXPECT_TRUE(envelopeFromJson(nlohmann::json::parse(R"({"nonce":null})")));
  // A negative number, a fraction, a number in quotes, a number in place of the signature text,
  // and a document that is not an object.
  for (const char* bad : {R"({"nonce":-1})", R"({"nonce":1.5})", R"({"expiry":"5"})",
                          R"({"signature":5})", R"([1])"}) {
    EXPECT_FALSE(envelopeFromJson(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(UploadIds, ParseIntentIdAndShardHash) {
  const std::string hex(64, 'a');
  // 16 mixed-case digits and 48 more make the 64 that 32 bytes need.
  const std::string mixed = "AbCdEf0123456789" + std::string(48, 'F');
  struct Case {
    std::string in;
    bool intent;       // ParseIntentID, else ParseShardHash
    std::string want;  // expected hex, or the error text
    bool ok;
  };
  // Length is judged before digits: 65 characters ending in "x" are "not 32 bytes of hex", while
  // 64 ending in "g" name the bad byte. Its offset counts from after the prefix, hence 63. In
  // "0x0x" one prefix is removed, and the second "x" is then at offset 1. Messages quote the input
  // untrimmed, with the tab escaped. The "intent_" prefix must be in lower case, and shard hashes
  // do not take it.
  const std::vector<Case> cases = {
      {"intent_" + hex, true, hex, true},
      {"0x" + hex, true, hex, true},
      {hex, true, hex, true},
      {" intent_0x" + hex + " ", true, hex, true},
      {"intent_0X" + mixed, true, "abcdef0123456789" + std::string(48, 'f'), true},
      {"Intent_" + hex, true, "intent id \"Intent_" + hex + "\" is not 32 bytes of hex", false},
      {hex.substr(2), true, "intent id \"" + hex.substr(2) + "\" is not 32 bytes of hex", false},
      {"0x" + hex.substr(1) + "g", true,
       "intent id \"0x" + hex.substr(1) + "g\" is not hex: invalid hex byte 0x67 at offset 63",
       false},
      {" \t" + hex + "x", true, "intent id \" \\t" + hex + "x\" is not 32 bytes of hex", false},
      {"0x" + hex, false, hex, true},
      {"intent_" + hex, false, "shard hash \"intent_" + hex + "\" is not 32 bytes of hex", false},
      {"0x0x" + hex.substr(2), false,
       "shard hash \"0x0x" + hex.substr(2) + "\" is not hex: invalid hex byte 0x78 at offset 1",
       false},
  };
  for (const auto& c : cases) {
    auto r = c.intent ? ParseIntentID(c.in) : ParseShardHash(c.in);
    // ASSERT ends the test on a wrong outcome, so the branch below compares want with the kind of
    // result it was written for.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(hexEncode(*r), c.want);
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace korvel::uploadauth
