/*
 * Tests how the wire bytes of an intent record are reduced to a header of six fields. The first
 * two tests hand bytes straight to decodeIntentHeader: a fully populated record, then hand-built
 * hex for unusual and malformed input. The last one goes through the keeper and its store and
 * compares the header readers with the full readers on the same records, among them one cut short
 * and one with a bad amount.
 */
#include "x/storage/keeper/core/intent_header.h"

#include <gtest/gtest.h>

#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

using testing::KeeperTest;

// Gives all six header fields non-default values, with -3 to cover a negative size, and fills
// fields outside the header too, so that both a lost field and a leaked one show up.
v1::Intent fullIntent() {
  v1::Intent i;
  i.set_intent_id("intent_1");
  i.set_user("korvel1owner");
  i.set_file_name("a.bin");
  i.set_file_size(4096);
  i.set_file_root("root");
  i.add_segment_roots("seg");
  i.set_uploaded_size(-3);
  i.set_status("finalized");
  i.set_storage_status("active");
  i.set_expires_at_unix(1'800'000'000);
  i.set_deal_id("deal");
  i.set_transfer_nonce(9);
  i.set_locked_fee("12");
  return i;
}

// Builds the expected header from scratch and compares serialized bytes, so an extra field left in
// h fails just as a missing one does.
bool sameHeader(const v1::Intent& h, const v1::Intent& full) {
  v1::Intent want;
  want.set_intent_id(full.intent_id());
  want.set_user(full.user());
  want.set_uploaded_size(full.uploaded_size());
  want.set_status(full.status());
  want.set_storage_status(full.storage_status());
  want.set_expires_at_unix(full.expires_at_unix());
  return h.SerializeAsString() == want.SerializeAsString();
}

TEST(IntentHeader, TakesOnlyTheSixFieldsWhereverTheySit) {
  const v1::Intent full = fullIntent();
  auto header = decodeIntentHeader(encodeRecord(full));
  ASSERT_TRUE(header);
  EXPECT_TRUE(sameHeader(*header, full)) << header->DebugString();
}

TEST(IntentHeader, WireEdgeCases) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    const char* status;  // when ok
    int64_t expires;
  };
  // A tag is the field number times 8 plus the wire type, written as a varint. Field 20 is status:
  // 20*8+2 = 162 gives a2 01 for a string. Field 22 is expires_at_unix: 22*8+0 = 176 gives b0 01
  // for a varint.
  const Case cases[] = {
      // field 20 "a", then field 20 again "b": the later one wins
      {"repeated field",
       "a2010161"
       "a2010162",
       true, "b", 0},
      // a fixed32, a fixed64 and a group (field 30) before the header field
      {"skipped types",
       "fd0101020304"
       "f9010102030405060708"
       "f301"
       "0801"
       "f401"
       "a2010161",
       true, "a", 0},
      // status sent as a varint is skipped, not taken
      {"wrong wire type",
       "a00105"
       "b00107",
       true, "", 7},
      // expires_at_unix as ten-byte varint of -1
      {"negative varint", "b001ffffffffffffffffff01", true, "", -1},
      {"truncated length", "a2010561", false, "", 0},
      {"truncated varint", "b001ff", false, "", 0},
      {"end group without start", "f401", false, "", 0},
      {"unclosed group", "f3010801", false, "", 0},
      {"field number 0", "0001", false, "", 0},
      {"wire type 6", "a601", false, "", 0},
  };
  for (const auto& c : cases) {
    auto header = decodeIntentHeader(*hexDecode(c.hex));
    ASSERT_EQ(header.has_value(), c.ok) << c.name;
    // Cases that expect a refusal have no header to compare.
    if (!header) continue;
    EXPECT_EQ(header->status(), c.status) << c.name;
    EXPECT_EQ(header->expires_at_unix(), c.expires) << c.name;
  }
}

TEST_F(KeeperTest, HeaderFallsBackToTheFullDecodeAndIterationSkipsJunk) {
  const v1::Intent full = fullIntent();
  putIntent(full);
  auto h = k().GetIntentHeader(ctx(), "intent_1");
  ASSERT_TRUE(h);
  EXPECT_TRUE(sameHeader(*h, full));

  // Neither decoder takes a record whose last field is cut short.
  Bytes cut = encodeRecord(full);
  cut.pop_back();
  kv().set(intentKey("intent_2"), cut);
  EXPECT_FALSE(k().GetIntentHeader(ctx(), "intent_2"));
  EXPECT_FALSE(k().GetIntent(ctx(), "intent_2"));
  EXPECT_FALSE(k().GetIntentHeader(ctx(), "intent_absent"));

  // A bad amount fails the full decode but not the header.
  v1::Intent badAmount = full;
  badAmount.set_intent_id("intent_3");
  badAmount.set_locked_fee("not-a-number");
  // Written straight to the store, because encodeStored, which SetIntent uses, checks amounts
  // before it encodes.
  kv().set(intentKey("intent_3"), toBytes(badAmount.SerializeAsString()));
  EXPECT_FALSE(k().GetIntent(ctx(), "intent_3"));
  auto h3 = k().GetIntentHeader(ctx(), "intent_3");
  ASSERT_TRUE(h3);
  EXPECT_EQ(h3->intent_id(), "intent_3");

  // Both walks pass over intent_2 and go on; intent_3 shows up in the header walk alone, as that
  // one accepts a record without checking its amounts.
  std::vector<std::string> seen;
  k().IterateIntentHeaders(ctx(), [&](const v1::Intent& i) {
    seen.push_back(i.intent_id());
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"intent_1", "intent_3"}));
  seen.clear();
  k().IterateIntents(ctx(), [&](const v1::Intent& i) {
    seen.push_back(i.intent_id());
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"intent_1"}));
}

}  // namespace
}  // namespace korvel::storage
