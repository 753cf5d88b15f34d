/*
 * Pins which user text is accepted, the wording of the errors, and the bytes of the two store
 * keys. Results go through outcome, which checks the kind of an error and returns its text, so one
 * string states either success or the failure expected. The vesting key tests make a round trip
 * first, then alter or shorten a good key and expect the parser to refuse it.
 */
#include "x/storage/types/limits.h"

#include <string>

#include <gtest/gtest.h>

#include "util/base64.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

// The size is that of the decoded payload: 28 bytes become 40 base64 characters, and 44 with the
// marker.
std::string sealed(size_t payloadBytes) { return "enc:" + base64Encode(Bytes(payloadBytes, 0xAB)); }

// "" for success, else the error's full text (checked to be ErrInvalidRequest).
std::string outcome(const Result<void>& r) {
  if (r) return "";
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_TRUE(r.error().is(ErrInvalidRequest)) << r.error().text();
  return r.error().text();
}

TEST(ValidateTextLen, LongerThanTheLimitIsAnInvalidRequest) {
  EXPECT_EQ(outcome(ValidateTextLen("label", std::string(10, 'x'), 10)), "");
  EXPECT_EQ(outcome(ValidateTextLen("label", std::string(11, 'x'), 10)),
            "label is 11 bytes, limit 10: invalid request");
  // Bytes, not characters: "é" is two.
  EXPECT_EQ(outcome(ValidateTextLen("label", "\xc3\xa9", 1)),
            "label is 2 bytes, limit 1: invalid request");
}

TEST(ValidateIntentFileName, SealedOnEncryptedIntentsPlainOnPublicOnes) {
  std::string breaks = sealed(28);
  // Position 10 is six characters into the base64 text, after the four of the marker. The payload
  // still decodes to 28 bytes, so this name must pass.
  breaks.insert(10, "\r\n");
  breaks.insert(20, "\n");
  // Some rows fix the order of the checks: 513 bytes starting with the marker fail on length, and
  // bad base64 on a public intent fails on the marker before it is decoded. Offsets in the base64
  // errors count from after the marker: 0 for "!!!!", and 4 for a last group without its padding.
  struct {
    std::string name;
    bool encrypted;
    std::string want;
  } cases[] = {
      {std::string(512, 'n'), false, ""},
      {std::string(513, 'n'), false, "file_name is 513 bytes, limit 512: invalid request"},
      {"enc:" + std::string(509, 'A'), true, "file_name is 513 bytes, limit 512: invalid request"},
      {"", false, ""},
      {"", true, ""},
      {"report.pdf", false, ""},
      {"report.pdf", true,
       "encrypted intent must store file_name sealed, got plaintext: invalid request"},
      {sealed(28), true, ""},
      {sealed(100), true, ""},
      {breaks, true, ""},
      {sealed(27), true, "sealed file_name payload is 27 bytes, want at least 28: invalid request"},
      {"enc:", true, "sealed file_name payload is 0 bytes, want at least 28: invalid request"},
      {"enc:", false,
       "file_name \"enc:\" carries the sealed-name marker on a public intent: invalid request"},
      {sealed(28), false,
       "file_name \"enc:\" carries the sealed-name marker on a public intent: invalid request"},
      {"enc:!!!!", false,
       "file_name \"enc:\" carries the sealed-name marker on a public intent: invalid request"},
      {"enc:!!!!", true,
       "sealed file_name is not standard base64: illegal base64 data at input byte 0: invalid "
       "request"},
      {"enc:QUJD"
       "RA",
       true,
       "sealed file_name is not standard base64: illegal base64 data at input byte 4: invalid "
       "request"},
      {"ENC:" + base64Encode(Bytes(28, 1)), true,
       "encrypted intent must store file_name sealed, got plaintext: invalid request"},
  };
  for (const auto& c : cases) {
    // Names run to 513 bytes, so a failure prints just the first 40.
    EXPECT_EQ(outcome(ValidateIntentFileName(c.name, c.encrypted)), c.want)
        << c.name.substr(0, 40) << " encrypted=" << c.encrypted;
  }
}

Metadata metadataOf(size_t entries) {
  Metadata m;
  // Distinct keys, since repeated ones would collapse in the map and leave fewer entries than
  // asked for.
  for (size_t i = 0; i < entries; ++i) m["k" + std::to_string(i)] = "v";
  return m;
}

TEST(ValidateMetadata, CountThenKeyAndValueLengths) {
  EXPECT_EQ(outcome(ValidateMetadata({})), "");
  EXPECT_EQ(outcome(ValidateMetadata(metadataOf(32))), "");
  EXPECT_EQ(outcome(ValidateMetadata(metadataOf(33))),
            "metadata has 33 entries, limit 32: invalid request");
  // Key and value both at their limits; the next two cases exceed one of them by a single byte.
  EXPECT_EQ(outcome(ValidateMetadata({{std::string(64, 'k'), std::string(512, 'v')}})), "");
  EXPECT_EQ(outcome(ValidateMetadata({{std::string(65, 'k'), "v"}})),
            "metadata key is 65 bytes, limit 64: invalid request");
  EXPECT_EQ(outcome(ValidateMetadata({{"k", std::string(513, 'v')}})),
            "metadata value is 513 bytes, limit 512: invalid request");
  // There is no lower limit: an empty key with an empty value passes.
  EXPECT_EQ(outcome(ValidateMetadata({{"", ""}})), "");
}

TEST(MetadataToEntries, SortedByKeyBytes) {
  EXPECT_TRUE(MetadataToEntries({}).empty());
  // B is 0x42, a is 0x61, and the last key starts with 0xc3. A comparison of signed chars would
  // put that key first.
  auto entries = MetadataToEntries({{"b", "2"}, {"a", "1"}, {"B", "3"}, {"\xc3\xa9", "4"}});
  ASSERT_EQ(entries.size(), 4u);
  const char* keys[] = {"B", "a", "b", "\xc3\xa9"};  // capitals first, non-ASCII last
  const char* values[] = {"3", "1", "2", "4"};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].key(), keys[i]);
    EXPECT_EQ(entries[i].value(), values[i]);
  }
}

TEST(NormalizeContentType, OnlyPlainTextWithAnOptionalUtf8Charset) {
  struct {
    std::string in;
    // The optional keeps two outcomes apart: "" for no content type, which is accepted, and
    // nullopt for one that is refused.
    std::optional<std::string> want;
  } cases[] = {
      {" Text/Plain ; charset=\"UTF-8\" ", "text/plain"},
      {"text/plain", "text/plain"},
      {"TEXT/PLAIN", "text/plain"},
      {"\t text/plain\n", "text/plain"},
      {"\xc2\xa0text/plain\xe3\x80\x80", "text/plain"},  // no-break and ideographic spaces
      {"text/plain;charset=utf-8", "text/plain"},
      {"text/plain ;  CHARSET=Utf-8", "text/plain"},
      {"text/plain; charset=\"utf-8\"", "text/plain"},
      {"", ""},
      {"   ", ""},
      {"text/html", std::nullopt},
      {"text/plain; charset=latin1", std::nullopt},
      {"text/plain; charset = utf-8", std::nullopt},  // blanks around the equals sign
      {"text/plain; charset=utf-8; format=flowed", std::nullopt},
      {"text/plain;", std::nullopt},
      {"text/plain; charset='utf-8'", std::nullopt},
      {"text/plain; charset=\"utf-8", std::nullopt},
      {"; charset=utf-8", std::nullopt},
      {"text/plain\x01", std::nullopt},
      {"text /plain", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeContentType(c.in), c.want) << "[" << c.in << "]";
  }
}

TEST(NormalizeContentType, FoldsCaseTheUnicodeWay) {
  // U+0130 and U+212A lower-case to ASCII i and k; other non-ASCII letters never match.
  EXPECT_EQ(NormalizeContentType("text/pla\xc4\xb0n"), "text/plain");
  // This letter has an ASCII look-alike but no ASCII lower case, so it stays two bytes and cannot
  // match.
  EXPECT_EQ(NormalizeContentType("text/pl\xc3\xa0in"), std::nullopt);
  // The invalid byte is neither trimmed as white space nor dropped by the case folding.
  EXPECT_EQ(NormalizeContentType("text/plain\xff"), std::nullopt);
}

TEST(AssignmentFor, FirstAssignmentAtTheCoordinates) {
  v1::Intent intent;
  auto add = [&](const char* miner, int32_t segment, int32_t shard) {
    v1::StorageAssignment* a = intent.add_assignments();
    a->set_miner_address(miner);
    a->set_segment_index(segment);
    a->set_shard_index(shard);
  };
  // m2 and m3 share the coordinates (1, 0), so the lookup shows that the earlier one wins. Segment
  // 1 and shard 1 both occur, but not in one assignment, so (1, 1) finds nothing.
  add("m1", 0, 1);
  add("m2", 1, 0);
  add("m3", 1, 0);
  EXPECT_EQ(AssignmentFor(intent, 0, 1), "m1");
  EXPECT_EQ(AssignmentFor(intent, 1, 0), "m2");
  EXPECT_EQ(AssignmentFor(intent, 1, 1), "");
  EXPECT_EQ(AssignmentFor(v1::Intent(), 0, 0), "");
}

TEST(VestingPruneKey, RoundTripsAndSortsByDueDay) {
  Bytes key = VestingPruneKey(19'000, "korvel1miner", 18'940);
  // The miner text has 12 bytes, which makes 31 in all.
  EXPECT_EQ(key.size(), 1 + 8 + 1 + 12 + 1 + 8u);
  EXPECT_EQ(key[0], 0x53);
  EXPECT_EQ(ParseVestingPruneKey(key), (VestingPruneEntry{19'000, "korvel1miner", 18'940}));
  // The due day outweighs what follows it: zzz and 9 on day 5 still sort before aaa and 1 on day
  // 6.
  EXPECT_LT(VestingPruneKey(5, "zzz", 9), VestingPruneKey(6, "aaa", 1));

  // Both numbers consist of 0xff bytes alone, so this shows that the sign of the due day survives
  // the round trip.
  auto extreme = VestingPruneKey(-1, "m", UINT64_MAX);
  EXPECT_EQ(ParseVestingPruneKey(extreme), (VestingPruneEntry{-1, "m", UINT64_MAX}));
  EXPECT_EQ(extreme.size(), 20u);  // the shortest well-formed key
}

TEST(ParseVestingPruneKey, RefusesOtherLayouts) {
  // With a one-byte miner the separators are at 9 and 11, the positions altered below.
  Bytes good = VestingPruneKey(7, "m", 3);
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // With no miner the key has 19 bytes, one below the minimum.
  Bytes emptyMiner = VestingPruneKey(7, "", 3);  // 0x53, 8 bytes, 0x00, 0x00, 8 bytes
  Bytes cases[] = {
      {},
      Bytes(good.begin(), good.end() - 1),  // 19 bytes
      with(0, 0x54),                        // another prefix
      with(9, 0x01),                        // no separator after the due day
      with(11, 0x01),                       // no separator before the bucket day
      emptyMiner,
  };
  for (const Bytes& key : cases) {
    EXPECT_EQ(ParseVestingPruneKey(key), std::nullopt) << key.size();
  }
  // Five bytes of miner make a 24-byte key and move the second separator from 11 to 15.
  Bytes longer = VestingPruneKey(7, "miner", 3);
  EXPECT_EQ(ParseVestingPruneKey(longer)->miner, "miner");
}

TEST(RepairShardFailureKey, PrefixAndDecimalCoordinates) {
  EXPECT_EQ(RepairShardFailureKey("7", 0, 5), (Bytes{0x39, '7', ':', '0', ':', '5'}));
  // The hex escape ends at the i, which is not a hex digit; an id starting with a letter from a to
  // f would be read as part of it.
  EXPECT_EQ(toString(RepairShardFailureKey("intent_12", -1, 2147483647)),
            "\x39intent_12:-1:2147483647");
}

// White space inside the text stays, and the spaces of two or three bytes have to go as a whole,
// with no byte left behind.
TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace("  a b \t"), "a b");
  EXPECT_EQ(trimSpace("\xe2\x80\x83x\xc2\x85"), "x");  // em space, next line
  EXPECT_EQ(trimSpace(" \r\n "), "");
  EXPECT_EQ(trimSpace("\xff "), "\xff");                   // an invalid byte is not space
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not space
}

}  // namespace
}  // namespace korvel::storage
