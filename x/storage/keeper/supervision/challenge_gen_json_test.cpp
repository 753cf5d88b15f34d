/*
 * Pins the stored text of a generation state and the decoder's tolerance. One test fixes the exact
 * bytes of a fresh state, one sends extreme values through encode, decode and encode again, and
 * the last two mark the border between what loads with zeros filled in and what is refused. A
 * change to a key, the key order or the escaping shows up here as a text mismatch.
 */
#include "x/storage/keeper/supervision/challenge_gen_json.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace korvel::storage {
namespace {

// Only the fields set below differ from a default-constructed state, so the expected text also
// pins the defaults: phase 1, the other counters 0, flags false and the three lists null.
TEST(ChallengeGenJsonTest, NewStateWritesEveryKeyInOrder) {
  ChallengeGenState s;
  s.epochId = "epoch_2";
  s.seed = 7;
  s.now = 1700000000;
  s.count = 30;
  s.rotation = 2;
  s.proofDeadlineSeconds = 300;
  s.capacityBytesPerKvl = 1000000000;
  s.degradedLimit = 1;
  s.totalWeight = 4096;
  s.roll = {"epoch_1", "<nil>"};
  EXPECT_EQ(encodeChallengeGenState(s),
            R"({"epoch_id":"epoch_2","seed":7,"now":1700000000,"count":30,"rotation":2,)"
            R"("proof_deadline_seconds":300,"capacity_bytes_per_kvl":1000000000,)"
            R"("degraded_limit":1,"total_weight":4096,"phase":1,"slot":0,"created":0,)"
            R"("rotated":0,"cursor":"","cum":0,"probing":false,"start_addr":"",)"
            R"("wrapped":false,"picked":null,"counts":null,"rot_scanning":false,)"
            R"("rot_cursor":"","rot_top":null,"rot_next":0,)"
            R"("roll":{"closed_epoch":"epoch_1","distributed":"\u003cnil\u003e"}})");
}

// A state with every field moved off its default, so a key that the decoder fails to read changes
// the re-encoded text. Phase is 2 because both 0 (a missing key) and 1 (a new state) could hide a
// lost value.
ChallengeGenState busyState() {
  ChallengeGenState s;
  s.epochId = "epoch_<&>";
  s.seed = std::numeric_limits<uint64_t>::max();
  s.now = -5;
  s.count = 9;
  s.rotation = 3;
  s.proofDeadlineSeconds = std::numeric_limits<int64_t>::min();
  s.capacityBytesPerKvl = std::numeric_limits<uint64_t>::max() - 1;
  s.degradedLimit = 2;
  // 2^63 + 1 is too large for int64 and has no exact double, so it catches both a signed
  // conversion and a detour through floating point.
  s.totalWeight = (uint64_t{1} << 63) + 1;
  s.phase = 2;
  s.slot = 6;
  s.created = 5;
  s.rotated = 1;
  s.cursor = "kv1cursor";
  s.cum = std::numeric_limits<uint64_t>::max();
  s.probing = true;
  s.startAddr = "kv1start";
  s.wrapped = true;
  // The embedded quotes check that strings are escaped on writing and restored on reading.
  s.picked = std::vector<std::string>{"kv1a", "kv1\"b\""};
  s.counts = std::vector<ChallengeGenCount>{{"kv1a", 4}, {"kv1\"b\"", 1}};
  s.rotScanning = true;
  s.rotCursor = "kv1rot";
  s.rotTop = std::vector<ChallengeGenPick>{};  // present but empty: [] and not null
  s.rotNext = 1;
  s.roll = {"epoch_8", "123456789012345678901234567890"};
  return s;
}

TEST(ChallengeGenJsonTest, RoundTripsExtremesAndEscapes) {
  const ChallengeGenState s = busyState();
  const std::string text = encodeChallengeGenState(s);
  // The text is checked before decoding, since a writer and reader sharing the same mistake would
  // still round-trip.
  EXPECT_NE(text.find(R"("epoch_id":"epoch_\u003c\u0026\u003e")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("seed":18446744073709551615,"now":-5,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("total_weight":9223372036854775809,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("rot_top":[],)"), std::string::npos) << text;

  auto back = decodeChallengeGenState(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->epochId, "epoch_<&>");
  EXPECT_EQ(back->seed, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(back->now, -5);
  EXPECT_EQ(back->proofDeadlineSeconds, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(back->totalWeight, (uint64_t{1} << 63) + 1);
  ASSERT_TRUE(back->counts.has_value());
  EXPECT_EQ((*back->counts)[1].miner, "kv1\"b\"");
  EXPECT_EQ((*back->counts)[0].count, 4);
  ASSERT_TRUE(back->rotTop.has_value());
  EXPECT_TRUE(back->rotTop->empty());
  // Comparing the re-encoded text covers the fields not checked one by one above.
  EXPECT_EQ(encodeChallengeGenState(*back), text);

  // The second pass swaps the list shapes: rotTop now has elements, picked is absent and counts is
  // present but empty. Together the two passes take rotTop and counts through both the empty and
  // the filled form. The -1 shows that a negative last challenge time survives.
  ChallengeGenState picks = s;
  picks.rotTop = std::vector<ChallengeGenPick>{{"kv1x", -1}, {"kv1y", 1700000000}};
  picks.picked.reset();
  picks.counts = std::vector<ChallengeGenCount>{};
  const std::string again = encodeChallengeGenState(picks);
  EXPECT_NE(again.find(R"("picked":null,"counts":[],)"), std::string::npos) << again;
  auto back2 = decodeChallengeGenState(again);
  ASSERT_TRUE(back2) << back2.error().text();
  EXPECT_FALSE(back2->picked.has_value());
  EXPECT_EQ(encodeChallengeGenState(*back2), again);
}

TEST(ChallengeGenJsonTest, DecodesLenientlyAsAStructDecoder) {
  // Unknown keys are ignored, missing ones and nulls stay zero: phase 0, not a new state's 1.
  auto s = decodeChallengeGenState(
      R"({"epoch_id":"epoch_3","extra":{"deep":[1,2]},"seed":null,"picked":["kv1a",null],)"
      R"("counts":[{"miner":"kv1a","other":true}],"roll":{"closed_epoch":"epoch_2"}})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->epochId, "epoch_3");
  EXPECT_EQ(s->seed, 0u);
  EXPECT_EQ(s->phase, 0);
  EXPECT_EQ(s->count, 0);
  ASSERT_TRUE(s->picked.has_value());
  // The null element keeps its place as an empty string; dropping it would shift the elements
  // after it.
  EXPECT_EQ(*s->picked, (std::vector<std::string>{"kv1a", ""}));
  ASSERT_TRUE(s->counts.has_value());
  // The element has an unknown member and no count, so leniency holds inside list elements as well
  // as at the top level.
  EXPECT_EQ((*s->counts)[0].count, 0);
  EXPECT_FALSE(s->rotTop.has_value());
  EXPECT_EQ(s->roll.closedEpoch, "epoch_2");
  EXPECT_EQ(s->roll.distributed, "");

  // An empty object is a valid document with all fields zero, unlike the empty text refused in the
  // next test.
  auto empty = decodeChallengeGenState("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->phase, 0);
}

// Covers wrong types at the top level and in nested values, numbers just out of range, and text
// that is not exactly one JSON object.
TEST(ChallengeGenJsonTest, RefusesWhatIsNotTheState) {
  struct Case {
    const char* doc;
    const char* want;  // the whole text when set, else only the prefix is checked
  };
  // The two large integers sit one past their limits: 18446744073709551616 is 2^64 for a uint64
  // seed, and 9223372036854775808 is 2^63 for an int64 count. The last cases are a cut-off object,
  // a second value after the first, and no text at all.
  const Case cases[] = {
      {R"({"seed":"5"})", "challenge generation state: seed: cannot read string as uint64"},
      {R"({"seed":-1})", "challenge generation state: seed: cannot read number as uint64"},
      {R"({"seed":18446744073709551616})", nullptr},
      {R"({"now":1.5})", "challenge generation state: now: cannot read number as int64"},
      {R"({"count":9223372036854775808})", nullptr},
      {R"({"probing":1})", "challenge generation state: probing: cannot read number as bool"},
      {R"({"cursor":7})", nullptr},
      {R"({"picked":"kv1a"})", nullptr},
      {R"({"picked":[1]})", nullptr},
      {R"({"counts":[{"count":"1"}]})", nullptr},
      {R"({"counts":["kv1a"]})", nullptr},
      {R"({"rot_top":[{"last_challenged":true}]})", nullptr},
      {R"({"roll":"epoch_1"})", nullptr},
      {R"([])", "challenge generation state: document: cannot read array as object"},
      {R"({"epoch_id":"epoch_1")", nullptr},
      {R"({"epoch_id":"epoch_1"} {})", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto s = decodeChallengeGenState(c.doc);
    // Stops at the first document that is wrongly accepted, because the checks below read error(),
    // which only a failed result holds.
    ASSERT_FALSE(s) << c.doc;
    if (c.want != nullptr) {
      EXPECT_EQ(s.error().text(), c.want) << c.doc;
    } else {
      // Without a full expected text only the prefix is compared, leaving the rest of the wording
      // free to change.
      EXPECT_TRUE(s.error().text().starts_with("challenge generation state: ")) << c.doc;
    }
  }
}

}  // namespace
}  // namespace korvel::storage
