/*
 * Runs validateTextIntent against a few stored intents and compares the returned fields or the
 * exact error. The constructor stores the possible descriptions, and the table names them by id
 * from the message under test. Several stored intents break more than one rule, so their cases
 * also pin the order of the checks. Two separate tests cover the byte-wise owner comparison and
 * the status that plays no part.
 */
#include "x/storage/keeper/deals/text_intents.h"

#include <cctype>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

using testing::bech;

// Builds a finalized intent whose segment size equals its file size. A non-empty describes makes
// it an intent that already has a description.
v1::Intent storedIntent(const std::string& id, const std::string& user,
                        const std::string& contentType, int64_t size,
                        const std::string& describes = "") {
  v1::Intent i;
  i.set_intent_id(id);
  i.set_user(user);
  i.set_file_size(size);
  i.set_segment_size(size);
  i.set_status(std::string(kIntentFinalized));
  i.set_content_type(contentType);
  i.set_description_intent_id(describes);
  return i;
}

// One request and its outcome: want holds the expected fields on success; otherwise wantError is
// the full error text and notFound selects the error kind.
struct TextCase {
  std::string name;
  std::string contentType;
  int64_t fileSize;
  std::string description;
  std::optional<TextIntentFields> want;  // none: refused with wantError
  std::string wantError = {};
  bool notFound = false;  // 1102 instead of 1101
};

class TextIntentTest : public testing::KeeperTest {
 protected:
  TextIntentTest() {
    const std::string other = bech(2);
    // Exactly at the size limit, so the cases that use this note also show that the limit is
    // inclusive for descriptions.
    putIntent(storedIntent("intent_note", owner_, "text/plain", 131072));
    putIntent(storedIntent("intent_other_note", other, "text/html", 10));
    // An empty content type is not text, so this intent can be stored but not used as a
    // description.
    putIntent(storedIntent("intent_binary", owner_, "", 10));
    // Each of these breaks more than one rule; the earliest rule names it.
    putIntent(storedIntent("intent_html_big_chained", owner_, "text/html", 200000, "intent_x"));
    // One byte above the limit and chained as well, so the size error has to come first. The id
    // intent_x is not stored; the chain rule only looks at whether the field is empty.
    putIntent(storedIntent("intent_big_chained", owner_, "text/plain", 131073, "intent_x"));
    putIntent(storedIntent("intent_chained", owner_, "text/plain", 5, "intent_note"));
  }
  const std::string owner_ = bech(1);
};

TEST_F(TextIntentTest, ContentTypeSizeAndDescriptionRules) {
  const std::string kRefusedType =
      ": only text/plain is interpreted (optional ; charset=utf-8 suffix allowed): invalid "
      "request";
  // Blanks around the semicolon, letter case and a quoted charset are normalised away, whereas
  // blanks around the equals sign, another charset or a second parameter are refused. Refusals
  // quote the content type as sent, with quotes and tabs escaped, but the description id after
  // trimming.
  const TextCase cases[] = {
      {"plain", "text/plain", 100, "", TextIntentFields{"text/plain", ""}},
      {"blanks, case, quoted capital charset", "  Text/PLAIN ;  Charset=\"UTF-8\"  ", 100, "",
       TextIntentFields{"text/plain", ""}},
      {"bare charset", "text/plain;charset=utf-8", 100, "", TextIntentFields{"text/plain", ""}},
      {"blanks around equals", "text/plain; charset = utf-8", 100, "", std::nullopt,
       "unsupported content_type \"text/plain; charset = utf-8\"" + kRefusedType},
      {"other charset", "text/plain; charset=latin1", 100, "", std::nullopt,
       "unsupported content_type \"text/plain; charset=latin1\"" + kRefusedType},
      {"second parameter", "text/plain; charset=utf-8; format=flowed", 100, "", std::nullopt,
       "unsupported content_type \"text/plain; charset=utf-8; format=flowed\"" + kRefusedType},
      {"other media type quoted as sent", " Text/\"HTML\"\t", 100, "", std::nullopt,
       "unsupported content_type \" Text/\\\"HTML\\\"\\t\"" + kRefusedType},
      {"text at the limit", "text/plain", 131072, "", TextIntentFields{"text/plain", ""}},
      {"text above the limit", "text/plain", 131073, "", std::nullopt,
       "text intent is 131073 bytes, above the 131072-byte limit for text/plain: invalid request"},
      {"no type, no size limit", "", int64_t{1} << 40, "", TextIntentFields{"", ""}},
      {"blank description is none", "", 10, " \t\n ", TextIntentFields{"", ""}},
      {"description trimmed", "", 10, "  intent_note\t", TextIntentFields{"", "intent_note"}},
      {"text may not be described", "text/plain", 10, "intent_note", std::nullopt,
       "a text intent cannot carry a description of its own: invalid request"},
      {"missing description", "", 10, " intent_gone ", std::nullopt,
       "description intent \"intent_gone\": intent not found", true},
      {"owner before type", "", 10, "intent_other_note", std::nullopt,
       "description intent \"intent_other_note\" belongs to another account: invalid request"},
      {"not text", "", 10, "intent_binary", std::nullopt,
       "description intent \"intent_binary\" is not text/plain: invalid request"},
      {"type before size", "", 10, "intent_html_big_chained", std::nullopt,
       "description intent \"intent_html_big_chained\" is not text/plain: invalid request"},
      {"size before chain", "", 10, "intent_big_chained", std::nullopt,
       "description intent \"intent_big_chained\" is 131073 bytes, above the 131072-byte "
       "limit: invalid request"},
      {"descriptions cannot chain", "", 10, "intent_chained", std::nullopt,
       "description intent \"intent_chained\" already describes another intent; descriptions "
       "cannot chain: invalid request"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    v1::MsgCreateIntent msg;
    msg.set_signer(owner_);
    msg.set_content_type(c.contentType);
    msg.set_file_size(c.fileSize);
    msg.set_description_intent_id(c.description);
    auto got = validateTextIntent(k(), ctx(), msg, owner_);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.wantError);
    // The kind is checked besides the text, since callers can tell a missing description from an
    // invalid request by it.
    EXPECT_TRUE(got.error().is(c.notFound ? ErrIntentNotFound : ErrInvalidRequest));
  }
}

TEST_F(TextIntentTest, OwnerComparedByteForByte) {
  // The same account in upper case is another text to this rule.
  std::string upper = owner_;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  v1::MsgCreateIntent msg;
  msg.set_file_size(10);
  msg.set_description_intent_id("intent_note");
  // The owner is taken from the creator argument; the message carries no signer here.
  auto got = validateTextIntent(k(), ctx(), msg, upper);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "description intent \"intent_note\" belongs to another account: invalid request");
}

// An expired text intent of the same owner is accepted, because only owner, type, size and
// chaining are examined.
TEST_F(TextIntentTest, DescriptionStatusIsNotLookedAt) {
  v1::Intent expired = storedIntent("intent_old_note", owner_, "text/plain", 50);
  expired.set_status(std::string(kIntentExpired));
  putIntent(expired);
  v1::MsgCreateIntent msg;
  msg.set_file_size(10);
  msg.set_description_intent_id("intent_old_note");
  auto got = validateTextIntent(k(), ctx(), msg, owner_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (TextIntentFields{"", "intent_old_note"}));
}

}  // namespace
}  // namespace korvel::storage
