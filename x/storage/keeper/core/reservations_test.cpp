/*
 * Checks slot sizes and the reserve, release and rebuild steps against a fixture with three
 * miners. The expected numbers come from one layout of four segments, three of 262,144 bytes and a
 * last one of 213,568, so with 4 data shards a slot takes 65,536 or 53,392 bytes. Assertions read
 * the miners' counters and the held marks, not just the results of the calls.
 */
#include "x/storage/keeper/core/reservations.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keeper_fixture.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::receiptOf;

// 1,000,000 bytes in segments of 262,144 with 4 + 2 shards.
v1::Intent layoutIntent(const std::string& id) {
  v1::Intent i;
  i.set_intent_id(id);
  i.set_user(bech(9));
  i.set_file_size(1'000'000);
  i.set_segment_size(262'144);
  i.set_status(std::string(kIntentPending));
  i.mutable_erasure()->set_data_shards(4);
  i.mutable_erasure()->set_parity_shards(2);
  return i;
}

void assign(v1::Intent& i, int32_t segment, int32_t shard, const std::string& miner) {
  v1::StorageAssignment* a = i.add_assignments();
  a->set_segment_index(segment);
  a->set_shard_index(shard);
  a->set_miner_address(miner);
}

TEST(SlotBytes, FollowTheSegmentLayout) {
  v1::Intent i = layoutIntent("x");
  EXPECT_EQ(assignmentSlotBytes(i, 0), 65'536u);
  EXPECT_EQ(assignmentSlotBytes(i, 2), 65'536u);
  EXPECT_EQ(assignmentSlotBytes(i, 3), 53'392u);  // 213,568 bytes left
  // Segment 4 would start at 1,048,576, past the end of the file.
  EXPECT_EQ(assignmentSlotBytes(i, 4), 0u);
  EXPECT_EQ(assignmentSlotBytes(i, -1), 0u);
  i.clear_erasure();  // no policy: 4 data shards
  EXPECT_EQ(assignmentSlotBytes(i, 3), 53'392u);
  i.mutable_erasure()->set_data_shards(0);
  EXPECT_EQ(assignmentSlotBytes(i, 3), 53'392u);
  i.mutable_erasure()->set_data_shards(3);
  // 213,568 / 3 is about 71,189.3.
  EXPECT_EQ(assignmentSlotBytes(i, 3), 71'190u);  // rounded up
  i.set_segment_size(INT64_MAX);
  EXPECT_EQ(assignmentSlotBytes(i, 2), 0u);  // far past the end, no overflow
}

class ReservationTest : public testing::KeeperTest {
 protected:
  ReservationTest() {
    for (uint8_t f : {1, 2, 3}) putMiner(testing::activeMiner(bech(f)));
  }
  // Reads the miner through the fixture again, so it shows what the keeper saved and not a local
  // copy.
  uint64_t reserved(uint8_t f) { return miner(bech(f)).reserved_bytes(); }
  bool held(const std::string& id) { return *k().indexes().reservedIntents.has(ctx(), id); }
};

TEST_F(ReservationTest, ReserveAndReleaseByUnsettledSlots) {
  v1::Intent i = layoutIntent("intent_1");
  assign(i, 0, 0, bech(1));
  assign(i, 0, 1, bech(1));
  assign(i, 3, 5, bech(1));
  assign(i, 1, 0, bech(2));
  assign(i, 2, 0, bech(0x77));  // not a registered miner: skipped
  putIntent(i);
  ASSERT_TRUE(k().reserveIntentAssignments(ctx(), nullptr, i));
  // Two shards of a full segment and one of the last: 65,536 + 65,536 + 53,392.
  EXPECT_EQ(reserved(1), 184'464u);
  EXPECT_EQ(reserved(2), 65'536u);
  EXPECT_TRUE(held("intent_1"));

  // The first receipt of a slot releases its own size.
  append(receiptOf("intent_1", 0, 1, bech(1), "h", 65'536));
  EXPECT_EQ(reserved(1), 118'928u);
  // The release covers only the slots still without a receipt.
  ASSERT_TRUE(k().releaseIntentReservations(ctx(), i));
  EXPECT_EQ(reserved(1), 0u);
  EXPECT_EQ(reserved(2), 0u);
  EXPECT_FALSE(held("intent_1"));

  // Releasing again, with the intent no longer held, changes no miner.
  v1::Miner m = miner(bech(1));
  // A nonzero counter is needed to see the no-op: from 0, a second subtraction would be clamped to
  // 0 and go unnoticed.
  m.set_reserved_bytes(1000);
  putMiner(m);
  ASSERT_TRUE(k().releaseIntentReservations(ctx(), i));
  EXPECT_EQ(reserved(1), 1000u);
}

TEST_F(ReservationTest, ReservingTwiceCountsTwiceAndReleasesStopAtZero) {
  v1::Intent i = layoutIntent("intent_2");
  assign(i, 0, 0, bech(3));
  ASSERT_TRUE(k().reserveIntentAssignments(ctx(), nullptr, i));
  ASSERT_TRUE(k().reserveIntentAssignments(ctx(), nullptr, i));
  // Reserving does not look at the held mark, so two calls add 65,536 twice.
  EXPECT_EQ(reserved(3), 131'072u);
  const SlotSet settled{{0, 0}};
  ASSERT_TRUE(k().reserveIntentAssignments(ctx(), &settled, i));  // every slot settled
  EXPECT_EQ(reserved(3), 131'072u);

  // More than the 131,072 reserved, so the counter stops at 0. The two calls below, with negative
  // bytes and with an unknown miner, succeed without effect.
  ASSERT_TRUE(k().releaseMinerReservation(ctx(), bech(3), 200'000));
  EXPECT_EQ(reserved(3), 0u);
  ASSERT_TRUE(k().releaseMinerReservation(ctx(), bech(3), -5));
  ASSERT_TRUE(k().releaseMinerReservation(ctx(), bech(0x66), 5));

  v1::Intent bare = layoutIntent("intent_bare");
  ASSERT_TRUE(k().reserveIntentAssignments(ctx(), nullptr, bare));
  EXPECT_FALSE(held("intent_bare"));
  ASSERT_TRUE(k().releaseIntentReservations(ctx(), bare));
}

TEST_F(ReservationTest, RebuildRecomputesFromUploadingIntents) {
  v1::Intent uploading = layoutIntent("intent_u");
  assign(uploading, 0, 0, bech(1));
  assign(uploading, 0, 1, bech(2));
  uploading.set_status(std::string(kIntentCommitting));
  putIntent(uploading);
  // Settles slot (0, 0), which leaves the rebuild just slot (0, 1) on the second miner to reserve.
  append(receiptOf("intent_u", 0, 0, bech(1), "h", 65'536));

  v1::Intent done = layoutIntent("intent_d");
  assign(done, 3, 0, bech(3));
  done.set_status(std::string(kIntentFinalized));
  putIntent(done);

  // Stale counters for the rebuild to reset: the first miner's slot is settled, and the third
  // miner's intent is finalized and holds no reservation.
  for (uint8_t f : {1, 3}) {
    v1::Miner m = miner(bech(f));
    m.set_reserved_bytes(999);
    putMiner(m);
  }
  ASSERT_TRUE(k().indexes().reservedIntents.set(ctx(), "intent_d"));
  // No intent is stored under this id, so its mark goes away only if the rebuild clears the index
  // itself and does not rely on visiting intents.
  ASSERT_TRUE(k().indexes().reservedIntents.set(ctx(), "intent_gone"));

  ASSERT_TRUE(k().rebuildIntentReservations(ctx()));
  EXPECT_EQ(reserved(1), 0u);  // its slot has a receipt
  EXPECT_EQ(reserved(2), 65'536u);
  EXPECT_EQ(reserved(3), 0u);
  EXPECT_TRUE(held("intent_u"));
  EXPECT_FALSE(held("intent_d"));
  EXPECT_FALSE(held("intent_gone"));
}

}  // namespace
}  // namespace korvel::storage
