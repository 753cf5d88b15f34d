/*
 * Exercises the shard hash check and the pinning of assignments on small hand-built intents.
 * Hashes are made from segment and shard numbers, so a test can recompute the one it expects. The
 * failure table starts each case from a valid three-segment intent and edits it, while the pinning
 * tests set just the fields the size and hash rules read.
 */
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/deals/placement.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {
namespace {

// The slash keeps pairs such as 1, 12 and 11, 2 from hashing the same text.
std::string hashOf(int segment, int shard) {
  return HashBytes(fmt::format("{}/{}", segment, shard));
}

std::string upper(std::string s) {
  // The cast matters because std::toupper is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The intent owns the plan; the returned pointer is for further edits. With zero shards the plan
// declares no hashes.
v1::SegmentPlan* addPlan(v1::Intent& intent, int32_t index, int shards) {
  v1::SegmentPlan* plan = intent.add_segments();
  plan->set_index(index);
  for (int k = 0; k < shards; ++k) plan->add_shard_hashes(hashOf(index, k));
  return plan;
}

// Reads the hashes as they stand now, so a case that edits them must call this afterwards.
std::string rootOf(const v1::SegmentPlan& plan) {
  return MerkleRoot(
      std::vector<std::string>(plan.shard_hashes().begin(), plan.shard_hashes().end()));
}

// Three segments of six shards whose declared hashes match the committed roots.
v1::Intent declared() {
  v1::Intent intent;
  for (int s = 0; s < 3; ++s) {
    v1::SegmentPlan* plan = addPlan(intent, s, 6);
    // Roots are appended in segment order, so position s in segment_roots belongs to the plan with
    // index s.
    intent.add_segment_roots(rootOf(*plan));
    plan->set_root(intent.segment_roots(s));
  }
  return intent;
}

TEST(SegmentShardHashes, EachFailureAndWhatPasses) {
  struct Case {
    std::string name;
    std::function<void(v1::Intent&)> edit;
    std::string error;  // empty: passes
  };
  // Expected texts leave out the ": invalid request" tail, which the loop below adds.
  const Case cases[] = {
      {"as declared", [](v1::Intent&) {}, ""},
      {"no plans", [](v1::Intent& i) { i.clear_segments(); }, ""},
      {"a plan without hashes is not checked",
       [](v1::Intent& i) {
         // The wrong plan root and the empty committed root would each fail if this plan were
         // checked.
         i.mutable_segments(1)->clear_shard_hashes();
         i.mutable_segments(1)->set_root("anything");
         i.set_segment_roots(1, "");
       },
       ""},
      {"no plan root", [](v1::Intent& i) { i.mutable_segments(2)->clear_root(); }, ""},
      {"upper-case hashes under their own root",
       [](v1::Intent& i) {
         v1::SegmentPlan* p = i.mutable_segments(0);
         for (auto& h : *p->mutable_shard_hashes()) h = upper(h);
         // The root is recomputed from the upper-case text, so the case turns on whether the form
         // check accepts capitals.
         i.set_segment_roots(0, rootOf(*p));
         p->set_root(i.segment_roots(0));
       },
       ""},
      {"too few",
       [](v1::Intent& i) { i.mutable_segments(1)->mutable_shard_hashes()->RemoveLast(); },
       "segment 1 shard_hashes has 5 entries, want 6"},
      {"too many", [](v1::Intent& i) { i.mutable_segments(0)->add_shard_hashes(hashOf(0, 6)); },
       "segment 0 shard_hashes has 7 entries, want 6"},
      {"count before form",
       [](v1::Intent& i) {
         // This plan is both malformed and short; getting the count message shows that the count
         // is tested first.
         i.mutable_segments(1)->set_shard_hashes(0, "x");
         i.mutable_segments(1)->mutable_shard_hashes()->RemoveLast();
       },
       "segment 1 shard_hashes has 5 entries, want 6"},
      {"63 digits",
       [](v1::Intent& i) { i.mutable_segments(2)->set_shard_hashes(3, hashOf(2, 3).substr(1)); },
       "segment 2 shard_hashes[3] is not a 32-byte hex hash"},
      {"0x and 62 digits",
       [](v1::Intent& i) {
         // The text is still 64 characters long, so it is the "x" that fails.
         i.mutable_segments(0)->set_shard_hashes(0, "0x" + hashOf(0, 0).substr(2));
       },
       "segment 0 shard_hashes[0] is not a 32-byte hex hash"},
      {"not hex",
       [](v1::Intent& i) {
         // Again the length is right, and the bad digit sits in the last hash, so the scan has to
         // reach the end of the list.
         i.mutable_segments(0)->set_shard_hashes(5, "g" + hashOf(0, 5).substr(1));
       },
       "segment 0 shard_hashes[5] is not a 32-byte hex hash"},
      {"index past the roots", [](v1::Intent& i) { addPlan(i, 3, 6); },
       "segment 3 has no committed root"},
      {"negative index", [](v1::Intent& i) { i.mutable_segments(1)->set_index(-1); },
       "segment -1 has no committed root"},
      {"empty committed root", [](v1::Intent& i) { i.set_segment_roots(1, ""); },
       "segment 1 has no committed root"},
      {"other root", [](v1::Intent& i) { i.set_segment_roots(2, hashOf(9, 9)); },
       "segment 2 shard_hashes do not match the segment root"},
      {"root compared byte for byte",
       [](v1::Intent& i) { i.set_segment_roots(0, upper(i.segment_roots(0))); },
       "segment 0 shard_hashes do not match the segment root"},
      {"hashes in another order",
       [](v1::Intent& i) { i.mutable_segments(1)->mutable_shard_hashes()->SwapElements(0, 1); },
       "segment 1 shard_hashes do not match the segment root"},
      {"plan root disagrees", [](v1::Intent& i) { i.mutable_segments(1)->set_root(hashOf(8, 8)); },
       "segment 1 plan root disagrees with segment_roots"},
      {"first failing plan in list order",
       [](v1::Intent& i) {
         // The list now runs 2, 1, 0. Segment 2 fails the last check of a plan and segment 0 the
         // first one, so the expected error shows that list order outranks check order.
         i.mutable_segments()->SwapElements(0, 2);
         i.mutable_segments(0)->set_root(hashOf(7, 7));  // segment 2, now listed first
         i.mutable_segments(2)->mutable_shard_hashes()->RemoveLast();
       },
       "segment 2 plan root disagrees with segment_roots"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no edit carries over to the next.
    v1::Intent intent = declared();
    c.edit(intent);
    auto r = validateSegmentShardHashes(6, intent);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    // An assertion rather than an expectation, since the lines below read the error and need one
    // to exist.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error + ": invalid request") << c.name;
    EXPECT_TRUE(r.error().is(ErrInvalidRequest)) << c.name;
  }
}

// Segment s, shard k lands at position s * shards + k. With six shards, segment 1 shard 2 is
// assignment 8, which later tests rely on.
void assignAll(v1::Intent& intent, int segments, int shards) {
  for (int s = 0; s < segments; ++s) {
    for (int k = 0; k < shards; ++k) {
      v1::StorageAssignment* a = intent.add_assignments();
      a->set_miner_address("m");
      a->set_segment_index(s);
      a->set_shard_index(k);
    }
  }
}

TEST(PinAssignmentContent, ShortLastSegment) {
  // 10 bytes in segments of 4 with 4 data shards: 4, 4 and 2 bytes, each one byte per shard.
  v1::Intent intent;
  intent.set_file_size(10);
  intent.set_segment_size(4);
  for (int s = 0; s < 3; ++s) addPlan(intent, s, 6);
  assignAll(intent, 3, 6);
  pinAssignmentContent(intent, 4);
  for (const auto& a : intent.assignments()) {
    EXPECT_EQ(a.shard_hash(), hashOf(a.segment_index(), a.shard_index()));
    EXPECT_EQ(a.shard_size(), 1);
  }
}

TEST(PinAssignmentContent, SizesFollowTheSegmentsBytes) {
  // 1000 bytes in segments of 300 with 3 data shards.
  struct Case {
    int32_t segment;
    int64_t data;
    int64_t size;
  };
  // Segment 3 starts at byte 900, so 100 bytes remain; segment 4 would start at 1200. In the last
  // row 300 / 7 is 42 with 6 over, hence 43.
  const Case cases[] = {
      {0, 3, 100}, {3, 3, 34},  // 100 bytes left, rounded up
      {4, 3, 0},                // past the end of the file
      {0, 0, 0},   {0, -1, 0},  // no data shards
      {-1, 3, 0},               // a segment before the file
      {1, 7, 43},
  };
  for (const Case& c : cases) {
    v1::Intent intent;
    intent.set_file_size(1000);
    intent.set_segment_size(300);
    // The plan takes the assignment's own index, so the lookup succeeds even for -1 and 4, and the
    // hash is pinned where the size is 0.
    addPlan(intent, c.segment, 2);
    v1::StorageAssignment* a = intent.add_assignments();
    a->set_segment_index(c.segment);
    a->set_shard_index(1);
    pinAssignmentContent(intent, c.data);
    EXPECT_EQ(a->shard_hash(), hashOf(c.segment, 1)) << c.segment << "/" << c.data;
    EXPECT_EQ(a->shard_size(), c.size) << c.segment << "/" << c.data;
  }
}

TEST(PinAssignmentContent, PlansWithoutHashesLeaveAssignmentsAlone) {
  v1::Intent intent;
  intent.set_file_size(10);
  intent.set_segment_size(4);
  addPlan(intent, 0, 6);
  addPlan(intent, 1, 0);  // no hashes
  // segment 2 has no plan
  assignAll(intent, 3, 6);
  pinAssignmentContent(intent, 4);
  for (const auto& a : intent.assignments()) {
    if (a.segment_index() == 0) {
      EXPECT_EQ(a.shard_hash(), hashOf(0, a.shard_index()));
      EXPECT_EQ(a.shard_size(), 1);
    } else {
      // An empty plan and a missing plan end the same way, with both fields still at their
      // protobuf defaults.
      EXPECT_EQ(a.shard_hash(), "");
      EXPECT_EQ(a.shard_size(), 0);
    }
  }
}

TEST(PinAssignmentContent, LaterPlanOfAnIndexWins) {
  v1::Intent intent;
  intent.set_file_size(8);
  intent.set_segment_size(4);
  addPlan(intent, 0, 6);
  v1::SegmentPlan* again = addPlan(intent, 0, 6);
  // The two plans are otherwise equal, so this odd hash shows which one was used.
  again->set_shard_hashes(2, hashOf(5, 5));
  addPlan(intent, 1, 6);
  addPlan(intent, 1, 0);  // replaces segment 1's hashes with none
  assignAll(intent, 2, 6);
  pinAssignmentContent(intent, 4);
  EXPECT_EQ(intent.assignments(2).shard_hash(), hashOf(5, 5));
  EXPECT_EQ(intent.assignments(3).shard_hash(), hashOf(0, 3));
  EXPECT_EQ(intent.assignments(8).shard_hash(), "");
  EXPECT_EQ(intent.assignments(8).shard_size(), 0);
}

TEST(PinAssignmentContent, ShardBeyondTheListGetsASizeOnly) {
  v1::Intent intent;
  intent.set_file_size(8);
  intent.set_segment_size(8);
  addPlan(intent, 0, 3);
  assignAll(intent, 1, 6);
  // A preset value tells "left alone" apart from "cleared", which the empty hash of assignment 3
  // cannot do.
  intent.mutable_assignments(4)->set_shard_hash("kept");
  pinAssignmentContent(intent, 4);
  EXPECT_EQ(intent.assignments(2).shard_hash(), hashOf(0, 2));
  EXPECT_EQ(intent.assignments(3).shard_hash(), "");
  EXPECT_EQ(intent.assignments(4).shard_hash(), "kept");
  // 8 bytes over 4 data shards is 2, also for the shards without a declared hash.
  for (const auto& a : intent.assignments()) EXPECT_EQ(a.shard_size(), 2);
}

}  // namespace
}  // namespace korvel::storage
